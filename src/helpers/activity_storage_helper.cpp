#include "helpers/activity_storage_helper.h"

#include <chrono>
#include <exception>
#include <regex>
#include <vector>

#include "helpers/bounded_search.h"
#include "helpers/log.h"
#include "helpers/string_helper.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace helpers {
namespace {

// Taken while the program's static data is initialised, before any thread runs.
const std::chrono::system_clock::time_point agent_start = std::chrono::system_clock::now();

// rpm turns each "\n" into a line break itself; the shell sees one quoted word.
constexpr const char* kQueryFormat =
    "'%{NAME}\\n%{VERSION}\\n%{RELEASE}\\n%{ARCH}\\n%{GROUP}\\n%{SIZE}\\n%{LICENSE}\\n%{SOURCERPM}\\n"
    "%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{%|SIGGPG?{%{SIGGPG:pgpsig}}:"
    "{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\\n' ";

constexpr std::size_t kRpmAnswerLines = 11;

const std::regex& os_version_pattern() {
  static const std::regex pattern(R"re(VERSION="(\d+)")re", std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

const std::regex& install_stamp_pattern() {
  static const std::regex pattern(R"((\d+)-(\d+)-(\d+)-(\d+)-(\d+)-(\d+))",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

std::int64_t whole_seconds(std::chrono::system_clock::time_point instant) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  return nanoseconds / 1000000000;
}

// " && date ..." printing the package's time stamp `tag` in ISO 8601.
std::string iso_date_of(const char* tag, const std::string& package) {
  return std::string(" && date -Iseconds --date=\"@$(rpm -q --qf ") + tag + " " + package + ")\"";
}

void warn_package(const std::string& package) {
  log(LOG_WARNING, "[activity_storage_helper]: Не удалось получить информацию о пакете [%s]", package.c_str());
}

}  // namespace

double activity_storage_helper::get_agent_uptime() {
  return static_cast<double>(whole_seconds(std::chrono::system_clock::now()) - whole_seconds(agent_start));
}

double activity_storage_helper::get_arm_uptime() {
  const services::command_result result = services::executor().query("cat /proc/uptime");
  if (result.code != 0) {
    log(LOG_WARNING, "[activity_storage_helper]: Не удалось получить аптайм устройства. Код [%d]. Сообщение [%s]",
        result.code, result.printed().c_str());
    return 0;
  }
  const std::vector<std::string> fields = string_helper::split_by_delimeter(result.output, " ");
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
  const std::string stamp = services::environment_service().read_file("/etc/luminstall");
  std::smatch match;
  if (!bounded_search(stamp, install_stamp_pattern(), match)) return {};
  // The installer writes local time of the region the distribution is made for.
  return match.str(1) + "-" + match.str(2) + "-" + match.str(3) + "T" + match.str(4) + ":" + match.str(5) + ":" +
         match.str(6) + "+03:00";
}

std::string activity_storage_helper::get_os_name() { return get_clear_command_result("uname -a"); }

std::string activity_storage_helper::get_os_release() { return get_clear_command_result("cat /etc/os-release"); }

std::string activity_storage_helper::get_os_version() {
  const std::string release = get_os_release();
  std::smatch match;
  if (!bounded_search(release, os_version_pattern(), match)) return {};
  return match.str(1);
}

int activity_storage_helper::get_rpm_information(std::string package, rpm_information& info) {
  const std::string command = "rpm -q --qf " + std::string(kQueryFormat) + package +
                              iso_date_of("%{INSTALLTIME}", package) + iso_date_of("%{BUILDTIME}", package);
  const services::command_result result = services::executor().query(command);
  if (result.code != 0) {
    warn_package(package);
    return -1;
  }
  const std::vector<std::string> lines = string_helper::split_by_delimeter(result.output, "\n");
  if (lines.size() < kRpmAnswerLines) {
    warn_package(package);
    return -1;
  }
  std::int64_t size = 0;
  try {
    size = std::stoll(lines[5]);
  } catch (const std::exception&) {
    warn_package(package);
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
  services::command_result result = services::executor().query(command);
  if (result.code != 0) {
    log(LOG_WARNING, "[activity_storage_helper]: Не удалось выполнить команду [%s]. Код [%d]. Сообщение [%s]",
        command.c_str(), result.code, result.printed().c_str());
    return {};
  }
  std::erase(result.output, '\n');
  std::erase(result.output, '\r');
  return std::move(result.output);
}

}  // namespace helpers
