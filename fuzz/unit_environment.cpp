// What the diagnosis reads of the service's environment
// (helpers/proxy_settings.h): the answer of "systemctl show" and the unit's
// environment files. A name read from a file is one systemd would take; a
// plain assignment written back is read back as it was.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "helpers/ascii.h"
#include "helpers/proxy_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)helpers::unit_environment(text);
  for (const auto& file : helpers::unit_environment_files(text)) {
    fuzz::require(!file.path.empty(), "an environment file without a path", text);
  }

  helpers::environment_map read;
  helpers::read_environment_file(text, read);
  for (const auto& [name, value] : read) {
    bool valid = !name.empty() && !helpers::is_digit(name.front());
    for (const char c : name) valid = valid && helpers::is_word(c);
    fuzz::require(valid, "a name systemd would not take", text, name);
    // Single quotes keep every byte but the quote itself.
    if (value.find('\'') != std::string::npos || value.find('\0') != std::string::npos) continue;
    helpers::environment_map again;
    helpers::read_environment_file(name + "='" + value + "'\n", again);
    fuzz::require(again.size() == 1 && again.begin()->second == value, "a value written back reads otherwise", name,
                  value);
  }
  return 0;
}
