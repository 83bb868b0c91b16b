#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "helpers/settings_helper.h"

namespace helpers {
namespace os_helper {
namespace {

struct file_closer {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// A line splits like strtok(line, "="): runs of "=" separate the tokens, the
// first token is the key, the second the value, anything after is ignored.
// Only the values of the keys that hold Base64 (a key pin ends in "=") or a
// path run to the end of the line; every other key keeps the old reading,
// which files written for the old reader rely on.
bool split_pair(std::string_view line, std::string& key, std::string& value) {
  const auto key_begin = line.find_first_not_of('=');
  if (key_begin == std::string_view::npos) return false;
  const auto key_end = line.find('=', key_begin);
  if (key_end == std::string_view::npos) return false;
  const auto value_begin = line.find_first_not_of('=', key_end);
  if (value_begin == std::string_view::npos) return false;
  key.assign(line.substr(key_begin, key_end - key_begin));
  std::erase(key, '"');
  const auto value_end = value_runs_to_line_end(key) ? std::string_view::npos : line.find('=', value_begin);
  value.assign(line.substr(value_begin, value_end == std::string_view::npos ? value_end : value_end - value_begin));
  return true;
}

}  // namespace

bool value_runs_to_line_end(std::string_view key) {
  return key == "tls_ca_file" || key == "tls_pinned_public_key";
}

std::map<std::string, std::string> read_pairs(const std::string& path) {
  std::map<std::string, std::string> pairs;
  const std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "re"));
  if (!file) return pairs;

  // Files written for the old reader rely on its fixed buffer: the tail of an
  // overlong line is read as a line of its own.
  char buffer[1024];
  std::string key;
  std::string value;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string_view line(buffer, std::strlen(buffer));
    line = line.substr(0, line.find('\n'));
    if (!split_pair(line, key, value)) continue;
    std::erase(value, '"');
    pairs.try_emplace(key, value);
  }
  return pairs;
}

}  // namespace os_helper

std::string get_value_by_key(const std::string& text, const std::string& key) {
  const auto found = text.find('"' + key + '"');
  if (found == std::string::npos) return {};
  const auto colon = text.find(':', found);
  if (colon == std::string::npos) return {};
  const auto start = text.find_first_not_of(" \t\n\r", colon + 1);
  if (start == std::string::npos) return {};

  if (text[start] == '"') {
    const auto close = text.find('"', start + 1);
    if (close == std::string::npos) return {};
    return removeSpaces(text.substr(start + 1, close - start - 1));
  }
  const auto end = text.find_first_of(",}", start);
  if (end == std::string::npos) return {};
  return removeSpaces(text.substr(start, end - start));
}

std::string removeSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

}  // namespace helpers
