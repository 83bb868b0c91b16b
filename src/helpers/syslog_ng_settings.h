#pragma once

#include <optional>
#include <string>
#include <string_view>

// The forwarding address in syslog-ng's settings file (/etc/sysconfig/syslog-ng),
// a file of shell-style assignments among which "SYSLOG_NG_SERVER=" names the
// server the device's log is forwarded to. Pure text operations; any thread.
namespace helpers::syslog_ng {

/// The assignment that names the forwarding server.
inline constexpr std::string_view kServerAssignment = "SYSLOG_NG_SERVER=";

/// The address of the first "SYSLOG_NG_SERVER=" (letters in any case) that is
/// directly followed by a dotted quad, each of its numbers taken whole: what
/// std::regex_search of SYSLOG_NG_SERVER=(\d+\.\d+\.\d+\.\d+) (icase) gives as
/// group 1. Nothing when there is none.
[[nodiscard]] std::optional<std::string> configured_server(std::string_view content);

/// `content` with every whole dotted quad equal to `from` replaced by `to`. A
/// longer address containing `from` (10.1.1.50 for 10.1.1.5) is left alone,
/// and so is every other byte: other addresses of the file (a listen address,
/// an address in a comment) belong to other settings.
[[nodiscard]] std::string replace_address(std::string_view content, std::string_view from, std::string_view to);

/// The settings `content` forwarding to `server`: the configured address
/// replaced wherever it stands (replace_address), or, without a configured
/// server, "SYSLOG_NG_SERVER=" and `server` appended as they are, no line break
/// added. Nothing when `content` already forwards to `server`. For a dotted
/// quad `server` the result forwards to it, so a second call gives nothing.
[[nodiscard]] std::optional<std::string> forwarding_to(const std::string& content, const std::string& server);

}  // namespace helpers::syslog_ng
