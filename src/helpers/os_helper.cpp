#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "helpers/ascii.h"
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

constexpr std::string_view kVerificationKeys[] = {"tls_ca_file", "tls_pinned_public_key"};

// What is wrong with `line` when its key, blanks and letter case aside, is a
// verification key but the reader would not take it as that key with a
// value; empty otherwise. Every other line is left to the reader alone.
std::string verification_line_problem(std::string_view line) {
  const std::string_view rest = line.substr(std::min(line.find_first_not_of('='), line.size()));
  const auto equals = rest.find('=');
  std::string key(rest.substr(0, equals));
  std::erase(key, '"');
  // The first word of the key: a key with blanks around it still names what it is meant for.
  std::string_view word = key;
  while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
  word = word.substr(0, static_cast<std::size_t>(std::find_if(word.begin(), word.end(), is_space) - word.begin()));
  const auto meant = std::find_if(std::begin(kVerificationKeys), std::end(kVerificationKeys), [&](std::string_view name) {
    return word.size() == name.size() && matches_ignoring_case(word, 0, name);
  });
  if (meant == std::end(kVerificationKeys)) return {};
  const std::string name(*meant);

  if (equals == std::string_view::npos) return "после " + name + " нет знака '='";
  if (key.size() != word.size()) return "пробелы вокруг ключа " + name + " или знака '='";
  if (word != name) return "ключ " + name + " записан в другом регистре ('" + std::string(word) + "')";
  const auto value_begin = rest.find_first_not_of('=', equals);
  if (value_begin != std::string_view::npos && is_space(rest[value_begin])) {
    return "пробелы вокруг ключа " + name + " или знака '='";
  }
  std::string value(value_begin == std::string_view::npos ? std::string_view() : rest.substr(value_begin));
  std::erase(value, '"');
  if (value.empty()) return "значение " + name + " пусто";
  return {};
}

}  // namespace

bool value_runs_to_line_end(std::string_view key) {
  return key == "tls_ca_file" || key == "tls_pinned_public_key";
}

key_value_file read_key_value_file(const std::string& path) {
  key_value_file read;
  const std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "re"));
  if (!file) return read;

  // Files written for the old reader rely on its fixed buffer: the tail of an
  // overlong line is read as a line of its own.
  char buffer[1024];
  std::string key;
  std::string value;
  std::size_t line_number = 1;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string_view line(buffer, std::strlen(buffer));
    const auto end = line.find('\n');
    line = line.substr(0, end);
    if (std::string problem = verification_line_problem(line); !problem.empty()) {
      read.misread_verification_lines.push_back("строка " + std::to_string(line_number) + ": " + problem);
    }
    if (end != std::string_view::npos) ++line_number;
    if (!split_pair(line, key, value)) continue;
    std::erase(value, '"');
    read.pairs.try_emplace(key, value);
  }
  return read;
}

std::map<std::string, std::string> read_pairs(const std::string& path) { return read_key_value_file(path).pairs; }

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
