// The result spool reading what it finds on disk: an entry's file name, its
// record and the spool's clock file, as a disk that lost data or a hand that
// edited them may leave them. Input: "<entry name>\n<record>\n<clock>".
// Whatever they hold, the spool starts, every result it offers names its job,
// and a second start finds nothing new to set aside.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "helpers/clock.h"
#include "services/result_spool.h"

namespace {

namespace fs = std::filesystem;

const std::string& root() {
  static const std::string path = "/tmp/zaz-fuzz-spool-" + std::to_string(::getpid());
  return path;
}

void write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::pieces(fuzz::text_of(data, size), '\n');
  const std::string name(parts[0]);
  if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name == "." || name == "..") {
    return 0;
  }
  const fs::path directory = fs::path(root()) / "var/lib/zaz-aradud-edera";
  std::error_code ignored;
  fs::remove_all(root(), ignored);
  fs::create_directories(directory);
  write(directory / (name + ".result"), parts.size() > 1 ? parts[1] : std::string_view());
  write(directory / (name + ".output"), "output");
  if (parts.size() > 2) write(directory / "clock", parts[2]);

  const services::state_paths paths(root());
  {
    services::result_spool spool(paths, helpers::system_clock());
    spool.recover_interrupted();
    for (const auto& result : spool.pending()) fuzz::require(!result.job_id.empty(), "a result without its job", name);
    (void)services::result_spool::inspect(paths, helpers::system_clock());
  }
  services::result_spool again(paths, helpers::system_clock());
  again.recover_interrupted();
  const auto before = again.describe();
  services::result_spool third(paths, helpers::system_clock());
  third.recover_interrupted();
  fuzz::require(third.describe().damaged == before.damaged, "set aside again at a later start", name);
  return 0;
}
