#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which proxy the agent's requests take. The agent sets none itself: libcurl
// reads it from the process environment, which systemd gives the service
// (Environment= and EnvironmentFile= in the unit or a drop-in). These
// functions tell, for a diagnosis, what libcurl will pick from a given
// environment.
namespace helpers {

/// The variables libcurl reads for an https:// URL, in the order it reads
/// them: the first one set and not empty names the proxy.
inline constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
/// Likewise for the hosts that are reached without the proxy.
inline constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

using environment_map = std::map<std::string, std::string>;

/// The proxy of an environment, as libcurl takes it for an https:// URL.
struct proxy_setting {
  std::string proxy{};     ///< empty: none, every server is reached directly
  std::string variable{};  ///< the variable `proxy` came from
  std::string no_proxy{};  ///< hosts reached directly; empty: none
  bool operator==(const proxy_setting&) const = default;
};

[[nodiscard]] proxy_setting proxy_setting_of(const environment_map& environment);
/// The one this process's own environment gives.
[[nodiscard]] proxy_setting own_proxy_setting();

/// Whether `host` is reached directly under `no_proxy`, by libcurl's rules: a
/// lone "*" matches every host; otherwise the entries, separated by commas or
/// blanks, match a host name that equals them or ends in "." and them (a
/// leading or trailing "." of an entry and letter case do not count), and an
/// IPv4 address that equals them or lies in their "address/bits" range.
[[nodiscard]] bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

/// The variables in the answer of "systemctl show -p Environment -p
/// EnvironmentFiles UNIT": its one "Environment=" line, assignments separated
/// by blanks, an assignment with blanks in double quotes. nullopt when the text
/// is not such an answer.
[[nodiscard]] std::optional<environment_map> unit_environment(std::string_view shown);

/// An environment file of a unit (EnvironmentFile=, "-" before the path
/// making it optional: a missing file is then no fault).
struct environment_file {
  std::string path{};
  bool optional = false;
  bool operator==(const environment_file&) const = default;
};

/// The environment files in that same answer, in the unit's order (systemd
/// shows each as "EnvironmentFiles=PATH (ignore_errors=yes|no)").
[[nodiscard]] std::vector<environment_file> unit_environment_files(std::string_view shown);

/// Adds the assignments of an environment file's `text` to `environment`, a
/// later one replacing an earlier, as systemd reads the file: "KEY=VALUE"
/// lines, blanks around the key and before the value ignored, lines starting
/// with "#" or ";" comments; in a value, text in single quotes is taken as it
/// is; in double quotes a backslash escapes '"', '\', '`' and '$' (and stays
/// before anything else); outside quotes it escapes the next character. An
/// escaped line end, in or out of double quotes, goes on with the next line.
/// Blanks ending an unquoted value are dropped; a line without a valid name
/// before "=" is skipped.
void read_environment_file(std::string_view text, environment_map& environment);

/// `proxy` fit to be shown: a password in it replaced by "***".
[[nodiscard]] std::string shown_proxy(std::string_view proxy);

/// In words, for a technician: "https_proxy=<shown_proxy>" and ", no_proxy=…"
/// when set, or "без прокси".
[[nodiscard]] std::string describe(const proxy_setting& setting);

}  // namespace helpers
