// The key-value reader of the configuration file (helpers::os_helper::read_pairs)
// against a model of the old reader it replaces (fgets into 1024 bytes, the
// line cut at its first zero byte and line break, strtok at "="), in which the
// two TLS keys take the rest of their line as value, the key lookups on the
// map it gives, the judgement of the verification lines, and get_value_by_key.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "helpers/settings_helper.h"

namespace {

using helpers::get_value_by_key;

using pairs = std::map<std::string, std::string>;

pairs model_of(std::string_view content) {
  pairs result;
  std::size_t at = 0;
  while (at < content.size()) {
    // fgets: up to 1023 bytes, the line break included when it comes first.
    std::string_view chunk = content.substr(at, 1023);
    if (const auto line_break = chunk.find('\n'); line_break != std::string_view::npos) {
      chunk = chunk.substr(0, line_break + 1);
    }
    at += chunk.size();
    std::string line(chunk.substr(0, chunk.find('\0')));
    line = line.substr(0, line.find('\n'));
    // strtok(line, "="): the first two tokens.
    char* rest = nullptr;
    const char* key = strtok_r(line.data(), "=", &rest);
    if (key == nullptr) continue;
    std::string k(key);
    std::erase(k, '"');
    std::string v;
    if (k == "tls_ca_file" || k == "tls_pinned_public_key") {
      // strtok left `rest` just past the separator: the value is everything
      // after the run of "=" there, up to the end of the line.
      std::string_view tail(rest);
      tail.remove_prefix(std::min(tail.find_first_not_of('='), tail.size()));
      if (tail.empty()) continue;
      v = tail;
    } else {
      const char* value = strtok_r(nullptr, "=", &rest);
      if (value == nullptr) continue;
      v = value;
    }
    std::erase(v, '"');
    result.try_emplace(k, v);
  }
  return result;
}

int model_log_level(const pairs& conf) {
  const auto found = conf.find("log_level");
  if (found == conf.end()) return 6;
  if (found->second == "debug") return 7;
  if (found->second == "warning") return 4;
  if (found->second == "error") return 3;
  return 6;
}

int model_poll_delay(const pairs& conf) {
  const auto found = conf.find("jobs_poll_delay");
  if (found == conf.end() || found->second.empty()) return 600;
  const char* const text = found->second.c_str();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  const bool whole = end != text && *end == '\0' && end == text + found->second.size();
  if (errno != 0 || !whole || number <= 0 || number > INT_MAX) return 600;
  return static_cast<int>(number);
}

// One memory file for every input, read through its /proc path as any file.
const std::string& memory_file_path() {
  static const std::string path = [] {
    const int fd = memfd_create("config", MFD_CLOEXEC);
    fuzz::require(fd >= 0, "memfd_create failed");
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void write_memory_file(std::string_view content) {
  const int fd = std::atoi(memory_file_path().c_str() + sizeof "/proc/self/fd/" - 1);
  fuzz::require(ftruncate(fd, 0) == 0, "ftruncate failed");
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t result = pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
    fuzz::require(result > 0, "pwrite failed");
    written += static_cast<std::size_t>(result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::text_of(data, size);
  write_memory_file(content);
  const pairs read = helpers::os_helper::read_pairs(memory_file_path());
  fuzz::require(read == model_of(content), "read_pairs differs from the old reader", content);
  // The verification lines are judged beside the pairs, which stay the same.
  const helpers::os_helper::key_value_file judged = helpers::os_helper::read_key_value_file(memory_file_path());
  fuzz::require(judged.pairs == read, "the pairs differ when the verification lines are judged", content);
  for (const std::string& line : judged.misread_verification_lines) {
    fuzz::require(line.find("tls_ca_file") != std::string::npos || line.find("tls_pinned_public_key") != std::string::npos,
                  "a misread verification line that names no key", line);
  }

  const int level = helpers::settings_helper::log_level_of(read);
  fuzz::require(level == model_log_level(read), "another log level");
  const int delay = helpers::settings_helper::jobs_poll_delay_of(read);
  const auto delay_value = read.find("jobs_poll_delay");
  fuzz::require(delay == model_poll_delay(read), "another poll delay",
                delay_value != read.end() ? std::string_view(delay_value->second) : "(absent)");

  // get_value_by_key: the first line is the key, the whole input the text.
  const std::string text(content);
  const std::string key(content.substr(0, content.find('\n')));
  const std::string value = get_value_by_key(text, key);
  fuzz::require(value.find(' ') == std::string::npos, "a space in a value", value);
  fuzz::require(value.empty() || text.find('"' + key + '"') != std::string::npos, "a value without its key", value);
  return 0;
}
