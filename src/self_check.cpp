// The diagnosis as a whole: gathers what it looks at, prints a line per item.
#include "self_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/string_helper.h"
#include "helpers/unique_fd.h"
#include "models/json_reader.h"
#include "models/location_response.h"
#include "models/server_settings.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace agent {
namespace {

using verdict = check_line::verdict;

// This is the unit that the systemctl queries name, both for its environment and for its state.
constexpr const char* kServiceName = "zaz-aradud-edera.service";
// The marker column is as wide as its longest word and a space.
constexpr std::size_t kMarkerWidth = 11;

// Collects the lines and knows whether any of them is a failure.
class report {
 public:
  void add(check_line line) { lines_.push_back(std::move(line)); }
  void add(std::vector<check_line> lines) {
    for (auto& line : lines) add(std::move(line));
  }
  // Only failure lines count, so notes never change the conclusion or the exit status.
  [[nodiscard]] bool failed() const {
    for (const auto& line : lines_) {
      if (line.outcome == verdict::failure) return true;
    }
    return false;
  }

  /// Prints every line and the verdict; returns the exit status.
  int print(std::FILE* out) const {
    return print(out, failed() ? "Итог: агент не может работать, исправьте строки с пометкой [ошибка]"
                               : "Итог: агент может работать");
  }
  /// Prints every line and `conclusion`; returns the exit status.
  int print(std::FILE* out, const char* conclusion) const {
    for (const auto& line : lines_) print_line(out, line);
    std::fprintf(out, "%s\n", conclusion);
    // The exit status depends on the lines alone, not on the conclusion printed: it is 1 if any
    // line is a failure and 0 otherwise.
    return failed() ? 1 : 0;
  }

 private:
  static void print_line(std::FILE* out, const check_line& line) {
    const char* marker = line.outcome == verdict::ok ? "[ок]" : line.outcome == verdict::note ? "[заметка]" : "[ошибка]";
    std::string text = marker;
    // Pad by characters, not bytes: the markers are Cyrillic.
    std::size_t shown = 0;
    // This counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number
    // of characters. For example, "[ок]" is 6 bytes but 4 characters, so 7 spaces follow it.
    for (const char c : text) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    text.append(kMarkerWidth - shown, ' ');
    // Values from files and servers reach a terminal.
    text += helpers::printable(line.text);
    std::fprintf(out, "%s\n", text.c_str());
  }

  std::vector<check_line> lines_;
};

// The configuration file: whether it can be read, and its keys.
bool check_configuration_file(report& lines) {
  const char* path = helpers::settings_helper::kConfigPath;
  // The descriptor only shows that the file can be opened for reading; the keys themselves come
  // from settings_helper.
  const helpers::unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) {
    // errno is read at once, before other calls can overwrite it.
    lines.add({verdict::failure, std::string("Файл настроек ") + path + " не читается: " + helpers::error_text(errno)});
    // Returning false makes run_self_check skip the server checks and add a line of its own.
    return false;
  }
  const helpers::config_map& conf = helpers::settings_helper::get_conf();
  lines.add({verdict::ok, std::string("Файл настроек ") + path + ", параметров: " + std::to_string(conf.size())});
  lines.add(check_configuration_keys(conf, helpers::configured_tls_verification()));
  return true;
}

// A bounded query: the whole diagnosis must end within a minute.
services::command_result systemctl(const std::string& arguments) {
  // Each systemctl call gets a 10-second duration and a 2-second kill_after from the executor.
  return services::executor({.duration = std::chrono::seconds(10), .kill_after = std::chrono::seconds(2)})
      .query("systemctl " + arguments);
}

// What the service's environment says about proxies: libcurl takes the proxy
// from there, not from the shell the diagnosis runs in. systemd sets the
// unit's Environment= first, then reads its EnvironmentFile= files in order,
// later values winning. nullopt, with why in `unread`, when that cannot be told.
std::optional<helpers::proxy_setting> service_proxy(std::string& unread) {
  // One query returns both the unit's Environment= values and its EnvironmentFiles= list, which
  // the steps below use in that order.
  const services::command_result shown =
      systemctl(std::string("show -p Environment -p EnvironmentFiles ") + kServiceName);
  std::optional<helpers::environment_map> environment;
  // The output is parsed only when systemctl exits with 0; otherwise environment stays empty and
  // the reason is reported.
  if (shown.code == 0) environment = helpers::unit_environment(shown.output);
  if (!environment) {
    std::string printed = shown.printed();
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == ' ')) printed.pop_back();
    // Trailing newlines and spaces are trimmed, and when nothing was printed the exit code is
    // shown instead.
    unread = "systemctl show: " + (printed.empty() ? "код " + std::to_string(shown.code) : printed);
    return std::nullopt;
  }
  for (const helpers::environment_file& file : helpers::unit_environment_files(shown.output)) {
    std::string text;
    // errno is cleared so that a refusal without an errno, such as a path that is not a regular
    // file, can be told apart from a system error below.
    errno = 0;
    if (helpers::read_regular_file(file.path.c_str(), text).ok()) {
      // Each file adds to or overrides the values gathered so far, so later files win.
      helpers::read_environment_file(text, *environment);
    } else if (!file.optional) {
      // systemd would not start the service either.
      unread = "файл " + file.path + " из EnvironmentFile= не читается: " +
               (errno == 0 ? std::string("это не обычный файл") : helpers::error_text(errno));
      return std::nullopt;
    }
  }
  return helpers::proxy_setting_of(*environment);
}

// The servers the agent talks to, each reached as far as a TLS handshake.
void check_servers(report& lines, const check_environment& environment) {
  const models::server_settings jobs = helpers::settings_helper::get_job_server_settings();
  const models::vel_server_settings management = helpers::settings_helper::get_vel_settings();
  // Without both hosts there is nothing to probe, so the failure is reported and no proxy is
  // looked up.
  if (jobs.host.empty() || management.host.empty()) {
    lines.add({verdict::failure, "Соединение с серверами не проверялось: серверы не названы"});
    return;
  }
  std::string unread;
  const std::optional<helpers::proxy_setting> service = service_proxy(unread);
  const helpers::proxy_setting own = helpers::own_proxy_setting();
  lines.add(check_proxy(service, unread, own, jobs.host));
  // The service's own setting is preferred; when it cannot be read, the environment of the
  // diagnosis itself is used instead.
  const helpers::proxy_setting& used = service ? *service : own;

  const helpers::http_helper client(environment.limits, helpers::configured_tls_verification());
  const auto check = [&](const std::string& what, const auto& server) {
    // Each server decides on its own: a host matched by no_proxy is probed directly, and any other
    // host goes through the chosen proxy.
    const std::string proxy = helpers::bypasses_proxy(server.host, used.no_proxy) ? std::string() : used.proxy;
    lines.add(check_connection(what, server.host, server.port, client.probe(models::url_of(server, "/"), proxy),
                               helpers::configured_tls_verification(), proxy));
  };
  // When both settings name the same host and port, one probe serves both under a combined label.
  if (jobs.host == management.host && jobs.port == management.port) {
    check("Сервер задач и сервер управления", jobs);
  } else {
    check("Сервер задач", jobs);
    check("Сервер управления", management);
  }
}

void check_device_state(report& lines, const check_environment& environment) {
  // The service is built with the clock here, while check_school_information builds one from the
  // paths alone.
  services::environment_service device(environment.paths, *environment.clock);
  const std::string device_id = device.get_device_id();
  // An empty identifier is a note, not a failure, because the agent registers the device itself.
  lines.add(device_id.empty()
                ? check_line{verdict::note, "Устройство ещё не зарегистрировано: агент зарегистрирует его сам"}
                : check_line{verdict::ok, "Устройство зарегистрировано, идентификатор " + device_id});
  const std::string mac = device.get_registration_mac();
  lines.add(mac.empty() ? check_line{verdict::note, "Регистрационного MAC-адреса нет (" + environment.paths.mac() + ")"}
                        : check_line{verdict::ok, "Регистрационный MAC-адрес " + mac});
  lines.add(device.get_device_binding()
                ? check_line{verdict::ok, "Устройство привязано к школе"}
                : check_line{verdict::note, "Устройство ещё не привязано к школе: агент попросит сервер привязать его"});
}

void check_school_information(report& lines, const check_environment& environment) {
  const std::string path = environment.paths.school_info();
  // An empty text is reported as missing information, whatever caused it.
  const std::string text = services::environment_service(environment.paths).read_all_file(path.c_str());
  if (text.empty()) {
    lines.add({verdict::note, "Сведений о школе нет (" + path + "): агент получит их при следующем запуске"});
    return;
  }
  models::location_response location;
  // A file that cannot be parsed is only a note, and the note carries the parse_failure message
  // from read_object.
  if (const auto failure = models::from_json(text, location)) {
    lines.add({verdict::note, "Сведения о школе в " + path + " не разобраны: " + failure->message});
    return;
  }
  lines.add({verdict::ok, "Сведения о школе: «" + location.school + "» (№ " + std::to_string(location.school_id) +
                              "), подсеть " + location.device_subnet});
}

std::optional<std::int64_t> modification_time(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  // Only whole seconds are kept. The result is nullopt when stat fails, for example for a missing
  // file, and check_activity_report receives it as it is.
  return facts.st_mtim.tv_sec;
}

void check_service(report& lines) {
  const services::command_result state = systemctl(std::string("is-active ") + kServiceName);
  // The state word is compared after trailing newlines and spaces are removed; anything other than
  // "active", including no output, is a note.
  std::string word = state.output;
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  if (word == "active") {
    lines.add({verdict::ok, std::string("Служба ") + kServiceName + " работает"});
  } else {
    lines.add({verdict::note, std::string("Служба ") + kServiceName + " не работает (" +
                                  (word.empty() ? "состояние неизвестно" : word) + ")"});
  }
}

}  // namespace

int run_self_check(std::FILE* out, const check_environment& environment) {
  // Nothing of the diagnosis may look like the agent's own work in its log.
  setlogmask(LOG_UPTO(LOG_EMERG));
  report lines;
  // Without root no other check is tried, and the single failure line makes the exit status 1.
  if (::geteuid() != 0) {
    lines.add({verdict::failure, "Проверке нужны права root: запустите «sudo zaz-aradud-edera --check»"});
    return lines.print(out, "Итог: проверка не выполнена");
  }
  lines.add({verdict::ok, "Запущено с правами root"});

  // The configuration is read first because the server check needs it. The DE line is checked even
  // when the configuration file cannot be read.
  const bool configured = check_configuration_file(lines);
  const std::string edition = helpers::settings_helper::get_tarn_iso_de();
  lines.add(edition.empty() ? check_line{verdict::failure, std::string("В ") + helpers::settings_helper::kIsoInfoPath +
                                                               " нет строки DE: агент не обращается к серверам"}
                            : check_line{verdict::ok, "Платформа: DE=" + edition});
  if (configured) {
    check_servers(lines, environment);
  } else {
    lines.add({verdict::failure, "Соединение с серверами не проверялось: нет настроек"});
  }
  // The remaining checks do not depend on the configuration and always run.
  check_device_state(lines, environment);
  check_school_information(lines, environment);
  // The activity report is judged by the modification time of the fingerprint file against the
  // clock's current seconds.
  lines.add(check_activity_report(modification_time(environment.paths.activity_fingerprint()),
                                  environment.clock->now_seconds()));
  check_service(lines);
  lines.add(check_running_agent(helpers::instance_lock(environment.instance_lock).holder()));
  lines.add(check_spool(services::result_spool::inspect(environment.paths, *environment.clock)));
  // The lines print in the order they were added, followed by a conclusion chosen by whether any
  // line failed.
  return lines.print(out);
}

}  // namespace agent
