#include "helpers/activity_storage_helper.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/ascii.h"
#include "helpers/digit_runs.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/string_helper.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace helpers {
namespace {

// Taken while the program's static data is initialised, before any thread
// runs: the monotonic clock's whole second, so that a step of the wall clock
// (time synchronisation after a boot in the past) leaves the uptime alone.
const std::int64_t agent_start_seconds = system_clock().monotonic().seconds;

// rpm turns each "\n" into a line break itself; the shell sees one quoted word.
constexpr const char* kQueryFormat =
    "'%{NAME}\\n%{VERSION}\\n%{RELEASE}\\n%{ARCH}\\n%{GROUP}\\n%{SIZE}\\n%{LICENSE}\\n%{SOURCERPM}\\n"
    "%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{%|SIGGPG?{%{SIGGPG:pgpsig}}:"
    "{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\\n' ";

constexpr std::size_t kRpmAnswerLines = 11;

// The os-release key whose quoted number is the major version; it may end a
// longer key (LUM_VERSION), as the unanchored search always allowed.
constexpr std::string_view kVersionAssignment = "VERSION=\"";

// The six numbers of an install stamp, year to second.
constexpr std::string_view kStampSeparators = "-----";

// " && date ..." printing the package's time stamp `tag` in ISO 8601.
std::string iso_date_of(const char* tag, const std::string& package) {
  return std::string(" && date -Iseconds --date=\"@$(rpm -q --qf ") + tag + " " + package + ")\"";
}

void warn_package(const std::string& package) {
  log(LOG_WARNING, "[activity_storage_helper]: Не удалось получить информацию о пакете [%s]", package.c_str());
}

}  // namespace

double activity_storage_helper::get_agent_uptime(const clock& now) {
  return static_cast<double>(now.monotonic().seconds - agent_start_seconds);
}

double activity_storage_helper::get_arm_uptime() {
  const services::command_result result = services::warn_if_failed(
      read_like_cat("/proc/uptime"), "[activity_storage_helper]: Не удалось получить аптайм устройства");
  if (result.code != 0) return 0;
  return parse_uptime(result.output);
}

double activity_storage_helper::parse_uptime(const std::string& output) {
  const std::vector<std::string> fields = string_helper::split_by_delimeter(output, " ");
  if (fields.size() != 2) return 0;
  try {
    return std::stod(fields[0]);
  } catch (const std::exception&) {
    log(LOG_WARNING, "[activity_storage_helper]: Не удалось разобрать аптайм устройства [%s]", fields[0].c_str());
    return 0;
  }
}

std::string activity_storage_helper::get_distribution_build() {
  return services::environment_service().read_file("/etc/lumbuild");
}

std::string activity_storage_helper::get_distribution_install() {
  return install_stamp_of(services::environment_service().read_file("/etc/luminstall"));
}

std::string activity_storage_helper::install_stamp_of(std::string_view content) {
  const std::optional<digit_runs> stamp = find_digit_runs(content, kStampSeparators);
  if (!stamp) return {};
  const auto& n = stamp->runs;
  // The installer writes local time of the region the distribution is made for.
  std::string iso;
  iso.append(n[0]).append("-").append(n[1]).append("-").append(n[2]).append("T");
  iso.append(n[3]).append(":").append(n[4]).append(":").append(n[5]).append("+03:00");
  return iso;
}

std::string activity_storage_helper::get_os_name() { return get_clear_command_result("uname -a"); }

std::string activity_storage_helper::get_os_release() {
  constexpr const char* kPath = "/etc/os-release";
  return clear_command_result(read_like_cat(kPath), std::string("cat ") + kPath);
}

std::string activity_storage_helper::get_os_version() { return os_version_of(get_os_release()); }

// VERSION="(\d+)" searched by hand (letters in any case): the number must take
// its whole run of digits, since only the closing quote may follow it, so the
// first start that leads to a quote after the digits is the regular
// expression's match.
std::string activity_storage_helper::os_version_of(std::string_view release) {
  for (std::size_t at = 0; at < release.size(); ++at) {
    if (!matches_ignoring_case(release, at, kVersionAssignment)) continue;
    const std::size_t digits = at + kVersionAssignment.size();
    const std::size_t end = digits_end(release, digits);
    if (end > digits && end < release.size() && release[end] == '"') {
      return std::string(release.substr(digits, end - digits));
    }
  }
  return {};
}

int activity_storage_helper::get_rpm_information(std::string package, rpm_information& info) {
  return rpm_information_of(services::executor().query(rpm_query(package)), package, info);
}

std::string activity_storage_helper::rpm_query(const std::string& package) {
  return "rpm -q --qf " + std::string(kQueryFormat) + package + iso_date_of("%{INSTALLTIME}", package) +
         iso_date_of("%{BUILDTIME}", package);
}

int activity_storage_helper::rpm_information_of(const services::command_result& result, const std::string& package,
                                                rpm_information& info) {
  if (result.code != 0 || parse_rpm_information(result.output, info) != 0) {
    warn_package(package);
    return -1;
  }
  return 0;
}

int activity_storage_helper::parse_rpm_information(const std::string& output, rpm_information& info) {
  const std::vector<std::string> lines = string_helper::split_by_delimeter(output, "\n");
  if (lines.size() < kRpmAnswerLines) return -1;
  std::int64_t size = 0;
  try {
    size = std::stoll(lines[5]);
  } catch (const std::exception&) {
    return -1;
  }
  info.name = lines[0];
  info.version = lines[1];
  info.release = lines[2];
  info.arch = lines[3];
  info.group = lines[4];
  info.size = size;
  info.license = lines[6];
  info.source_rpm = lines[7];
  info.signature = lines[8];
  info.install_date = lines[9];
  info.build_date = lines[10];
  return 0;
}

std::string activity_storage_helper::get_clear_command_result(std::string command) {
  return clear_command_result(services::executor().query(command), command);
}

std::string activity_storage_helper::clear_command_result(services::command_result result,
                                                          const std::string& command) {
  result = services::warn_if_failed(std::move(result),
                                    "[activity_storage_helper]: Не удалось выполнить команду [" + command + "]");
  if (result.code != 0) return {};
  std::erase(result.output, '\n');
  std::erase(result.output, '\r');
  return std::move(result.output);
}

services::command_result activity_storage_helper::read_like_cat(const std::string& path) {
  services::command_result result;
  if (read_regular_file(path.c_str(), result.output).ok()) {
    result.code = 0;
    return result;
  }
  return services::executor().query("cat " + path);
}

}  // namespace helpers
