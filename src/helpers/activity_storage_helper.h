#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/clock.h"
#include "services/executor.h"

namespace helpers {

/// The facts of one installed RPM package.
struct rpm_information {
  std::string name;
  std::string version;
  std::string release;
  std::string arch;
  std::string install_date;  // ISO 8601 with seconds and UTC offset
  std::string group;
  std::int64_t size = 0;  // installed size in bytes
  std::string license;
  std::string signature;  // "(none)" for an unsigned package
  std::string source_rpm;
  std::string build_date;  // ISO 8601 with seconds and UTC offset

  bool operator==(const rpm_information&) const = default;
};

/// Operating-system and package facts of the device. Static operations only,
/// callable from any thread. Nothing throws on a failed command or a garbled
/// answer: each logs a LOG_WARNING and returns its neutral value.
class activity_storage_helper {
 public:
  /// Whole seconds of the monotonic clock from the agent's start to the
  /// present second of `now`: steps of the wall clock do not count.
  static double get_agent_uptime(const clock& now = system_clock());
  /// The device uptime in seconds from /proc/uptime; 0 when it cannot be read.
  static double get_arm_uptime();
  /// The uptime in an output of /proc/uptime: with exactly two fields between
  /// single spaces, the first read as std::stod does (leading white space
  /// skipped, trailing text ignored; it may be negative, infinite or NaN);
  /// 0 without a log for any other number of fields; 0 with a LOG_WARNING
  /// naming the field when it holds no number or one beyond a double.
  static double parse_uptime(const std::string& output);
  /// The content of /etc/lumbuild without line breaks.
  static std::string get_distribution_build();
  /// The stamp of /etc/luminstall as "Y-M-DTh:m:s+03:00"; empty when there is none.
  static std::string get_distribution_install();
  /// The first six runs of digits joined by "-" in `content`, each run whole,
  /// as "Y-M-DTh:m:s+03:00" with the digits as written; empty when there are
  /// none. Pure; logs nothing.
  static std::string install_stamp_of(std::string_view content);
  /// "uname -a" without line breaks.
  static std::string get_os_name();
  /// /etc/os-release with its lines run together.
  static std::string get_os_release();
  /// The digits of the first VERSION="<digits>" of the release text; empty when absent.
  /// Reads the file again: a caller that has get_os_release() passes it to os_version_of().
  static std::string get_os_version();
  /// The digits of the first VERSION="<digits>" in `release`, letters of the
  /// key in any case, anywhere (also at the end of a longer key); empty when
  /// there is none. Pure; logs nothing.
  static std::string os_version_of(std::string_view release);
  /// Fills `info` from the RPM database and returns 0; -1 (with a LOG_WARNING,
  /// `info` untouched) when the package is not installed or the answer is unusable.
  /// `package` becomes part of a shell command as it stands.
  [[nodiscard]] static int get_rpm_information(std::string package, rpm_information& info);
  /// The shell command behind get_rpm_information().
  static std::string rpm_query(const std::string& package);
  /// get_rpm_information() for `result`, the answer of rpm_query(package).
  [[nodiscard]] static int rpm_information_of(const services::command_result& result, const std::string& package,
                                              rpm_information& info);
  /// Fills `info` from the output of the package query: its first 11 lines
  /// (split at "\n", more are ignored) in the query's order, the sixth read as
  /// std::stoll does (leading white space skipped, trailing text ignored).
  /// Returns 0; -1 with `info` untouched when there are fewer than 11 lines or
  /// the sixth holds no number that fits 64 bits. Pure; logs nothing.
  [[nodiscard]] static int parse_rpm_information(const std::string& output, rpm_information& info);
  /// The output of `command` without "\n" and "\r"; empty (with a LOG_WARNING) when it fails.
  static std::string get_clear_command_result(std::string command);
  /// The same for `result`, the answer `command` gave.
  static std::string clear_command_result(services::command_result result, const std::string& command);
  /// What the query "cat <path>" answers: read in the process when `path` is
  /// a regular file that can be read (code 0, its bytes), otherwise by running
  /// the command, so that a missing or unreadable file fails, and is logged by
  /// the caller, exactly as the command fails.
  static services::command_result read_like_cat(const std::string& path);
};

}  // namespace helpers
