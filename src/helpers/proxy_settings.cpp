#include "helpers/proxy_settings.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "helpers/ascii.h"

namespace helpers {
namespace {

// The first of `variables` set to something in `environment`; libcurl takes
// an empty value as unset.
std::pair<std::string, std::string> first_set(const environment_map& environment, const auto& variables) {
  for (const char* name : variables) {
    const auto found = environment.find(name);
    if (found != environment.end() && !found->second.empty()) return {name, found->second};
  }
  return {};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && matches_ignoring_case(a, 0, b);
}

std::optional<std::uint32_t> ipv4_of(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// An entry "a.b.c.d" or "a.b.c.d/bits" against an IPv4 host.
bool address_matches(std::uint32_t host, std::string_view entry) {
  const auto slash = entry.find('/');
  const auto network = ipv4_of(entry.substr(0, slash));
  if (!network) return false;
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 || digits_end(digits, 0) != digits.size()) return false;
    bits = std::atoi(std::string(digits).c_str());
    if (bits > 32) return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (host & mask) == (*network & mask);
}

bool name_matches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (equal_ignoring_case(host, entry)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         matches_ignoring_case(host, host.size() - entry.size(), entry);
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

constexpr std::string_view kFilesPrefix = "EnvironmentFiles=";

// The lines of a command's answer, without line ends; none when it is empty.
std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t line_end(std::string_view text, std::size_t at) {
  const auto end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end + 1;
}

// A variable's name as systemd takes it from a file: a letter or "_", then
// letters, digits or "_".
bool valid_name(std::string_view name) {
  if (name.empty() || is_digit(name.front())) return false;
  for (const char c : name) {
    if (!is_word(c)) return false;
  }
  return true;
}

}  // namespace

proxy_setting proxy_setting_of(const environment_map& environment) {
  proxy_setting setting;
  std::tie(setting.variable, setting.proxy) = first_set(environment, kProxyVariables);
  setting.no_proxy = first_set(environment, kNoProxyVariables).second;
  return setting;
}

proxy_setting own_proxy_setting() {
  environment_map environment;
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  for (const char* name : kNoProxyVariables) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return proxy_setting_of(environment);
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  std::string_view whole = no_proxy;
  while (!whole.empty() && is_space(whole.front())) whole.remove_prefix(1);
  while (!whole.empty() && is_space(whole.back())) whole.remove_suffix(1);
  if (whole == "*") return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto address = ipv4_of(host);
  while (!no_proxy.empty()) {
    while (!no_proxy.empty() && is_separator(no_proxy.front())) no_proxy.remove_prefix(1);
    std::size_t length = 0;
    while (length < no_proxy.size() && !is_separator(no_proxy[length])) ++length;
    const std::string_view entry = no_proxy.substr(0, length);
    no_proxy.remove_prefix(length);
    if (entry.empty()) continue;
    if (address ? address_matches(*address, entry) : name_matches(host, entry)) return true;
  }
  return false;
}

std::optional<environment_map> unit_environment(std::string_view shown) {
  constexpr std::string_view kPrefix = "Environment=";
  std::optional<std::string_view> assignments;
  for (const std::string_view line : answer_lines(shown)) {
    if (line.empty() || line.starts_with(kFilesPrefix)) continue;
    if (!line.starts_with(kPrefix) || assignments) return std::nullopt;
    assignments = line.substr(kPrefix.size());
  }
  if (!assignments) return std::nullopt;
  shown = *assignments;
  environment_map environment;
  std::size_t at = 0;
  while (at < shown.size()) {
    if (is_space(shown[at])) {
      ++at;
      continue;
    }
    // One assignment: up to the next blank outside double quotes.
    std::string assignment;
    bool quoted = false;
    for (; at < shown.size() && (quoted || !is_space(shown[at])); ++at) {
      if (shown[at] == '"') {
        quoted = !quoted;
      } else if (shown[at] == '\\' && at + 1 < shown.size()) {
        assignment += shown[++at];
      } else {
        assignment += shown[at];
      }
    }
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    // As in the unit, a later assignment of a variable replaces an earlier one.
    environment.insert_or_assign(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  return environment;
}

std::vector<environment_file> unit_environment_files(std::string_view shown) {
  constexpr std::string_view kOptional = " (ignore_errors=yes)";
  constexpr std::string_view kRequired = " (ignore_errors=no)";
  std::vector<environment_file> files;
  for (std::string_view line : answer_lines(shown)) {
    if (!line.starts_with(kFilesPrefix)) continue;
    line.remove_prefix(kFilesPrefix.size());
    environment_file file{.optional = line.ends_with(kOptional)};
    if (file.optional) {
      line.remove_suffix(kOptional.size());
    } else if (line.ends_with(kRequired)) {
      line.remove_suffix(kRequired.size());
    }
    if (line.empty()) continue;
    file.path = std::string(line);
    files.push_back(std::move(file));
  }
  return files;
}

void read_environment_file(std::string_view text, environment_map& environment) {
  std::size_t at = 0;
  while (at < text.size()) {
    // The start of a line: blanks, then a comment, a blank line or "KEY=".
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) break;
    if (text[at] == '#' || text[at] == ';') {
      at = line_end(text, at);
      continue;
    }
    const std::size_t key_start = at;
    while (at < text.size() && text[at] != '=' && text[at] != '\n') ++at;
    if (at == text.size() || text[at] == '\n') continue;  // no "=": not an assignment
    std::string_view key = text.substr(key_start, at - key_start);
    while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;

    std::string value;
    std::size_t kept = 0;  // the value's length up to its last quoted or escaped byte
    while (at < text.size() && text[at] != '\n') {
      const char c = text[at++];
      if (c == '\'' || c == '"') {
        while (at < text.size() && text[at] != c) {
          if (c == '"' && text[at] == '\\' && at + 1 < text.size()) {
            // Only these are escaped; any other backslash stays.
            const char escaped = text[++at];
            if (escaped != '\n' && std::string_view("\"\\`$").find(escaped) == std::string_view::npos) value += '\\';
            if (escaped != '\n') value += escaped;
            ++at;
            continue;
          }
          value += text[at++];
        }
        if (at < text.size()) ++at;  // the closing quote
        kept = value.size();
      } else if (c == '\\') {
        if (at < text.size() && text[at] != '\n') {
          value += text[at];
          kept = value.size();
        }
        if (at < text.size()) ++at;  // an escaped line end joins the next line
      } else {
        value += c;
        if (!is_space(c)) kept = value.size();
      }
    }
    value.resize(kept);
    if (valid_name(key)) environment.insert_or_assign(std::string(key), std::move(value));
  }
}

std::string shown_proxy(std::string_view proxy) {
  // scheme://user:password@host:port — only the password is hidden.
  const auto scheme_end = proxy.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = proxy.find('@', authority);
  const auto slash = proxy.find('/', authority);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::string(proxy);
  const auto colon = proxy.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  return std::string(proxy.substr(0, colon + 1)) + "***" + std::string(proxy.substr(at));
}

std::string describe(const proxy_setting& setting) {
  if (setting.proxy.empty()) return "без прокси";
  std::string text = setting.variable + "=" + shown_proxy(setting.proxy);
  if (!setting.no_proxy.empty()) text += ", no_proxy=" + setting.no_proxy;
  return text;
}

}  // namespace helpers
