#include "services/location_service.h"

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/log.h"
#include "helpers/network_helper.h"
#include "helpers/settings_helper.h"
#include "models/json_reader.h"
#include "models/location_response.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {

namespace {

constexpr const char* kSyslogNgPath = "/etc/sysconfig/syslog-ng";
constexpr std::string_view kServerAssignment = "SYSLOG_NG_SERVER=";
constexpr int kStatisticsServerOctet = 20;

// The syslog-ng settings are scanned by hand rather than with std::regex, whose
// recursive matcher can exhaust the stack on a long run of digits.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(const std::string& text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != lower(prefix[i])) return false;
  }
  return true;
}

/// The end of the dotted quad starting at `from`, each group taking all its
/// digits; npos when none starts there.
std::size_t address_end(const std::string& text, std::size_t from) {
  std::size_t at = from;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '.') return std::string::npos;
      ++at;
    }
    const std::size_t digits = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == digits) return std::string::npos;
  }
  return at;
}

/// The address of the first SYSLOG_NG_SERVER assignment, in any letter case.
std::optional<std::string> configured_server(const std::string& content) {
  for (std::size_t at = 0; at < content.size(); ++at) {
    if (!starts_with_ignoring_case(content, at, kServerAssignment)) continue;
    const std::size_t start = at + kServerAssignment.size();
    const std::size_t end = address_end(content, start);
    if (end != std::string::npos) return content.substr(start, end - start);
  }
  return std::nullopt;
}

/// `content` with every whole dotted quad equal to `from` replaced by `to`. A
/// longer address containing `from` (10.1.1.50 for 10.1.1.5) is left alone, and
/// so is every other byte: other addresses of the file (a listen address, an
/// address in a comment) belong to other settings.
std::string replace_address(const std::string& content, const std::string& from, const std::string& to) {
  std::string result;
  result.reserve(content.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < content.size()) {
    // An address starts only where a run of digits starts.
    if (!is_digit(content[at]) || (at > 0 && is_digit(content[at - 1]))) {
      ++at;
      continue;
    }
    const std::size_t end = address_end(content, at);
    if (end == std::string::npos) {
      ++at;
      continue;
    }
    if (content.compare(at, end - at, from) == 0) {
      result.append(content, copied, at - copied);
      result += to;
      copied = end;
    }
    at = end;
  }
  result.append(content, copied, std::string::npos);
  return result;
}

/// The settings `content` forwarding to `server`; nothing when they already do.
std::optional<std::string> forwarding_to(const std::string& content, const std::string& server) {
  const std::optional<std::string> configured = configured_server(content);
  if (!configured) return content + std::string(kServerAssignment) + server;
  if (*configured == server) return std::nullopt;
  return replace_address(content, *configured, server);
}

void make_directory_for_everyone(const std::string& path) {
  // Other software on the device writes there too; the umask must not narrow it.
  if (mkdir(path.c_str(), 0775) == 0) chmod(path.c_str(), 0775);
}

}  // namespace

int location_service::set_location() {
  const helpers::http_response answer = client_.get(helpers::settings_helper::get_vel_server_path("/vel/location"), "");
  if (answer.code != 200) {
    helpers::log(LOG_WARNING,
                 "[location_service]: Не удалось получить информацию о расположении устройства. Код [%ld]. "
                 "Сообщение [%s]",
                 static_cast<long>(answer.code), answer.message.c_str());
    return -1;
  }
  models::location_response location;
  if (const auto failure = models::from_json(answer.body, location)) {
    helpers::log(LOG_ERR,
                 "[location_service]: Ошибка при десериализации модели расположения устройства. Код: %d. Сообщение: %s",
                 failure->code, failure->message.c_str());
    return -1;
  }

  make_directory_for_everyone(paths_.school_info_directory());
  environment_service environment(paths_);
  if (!environment.set_value_to_file(paths_.school_info(), answer.body)) {
    helpers::log(LOG_WARNING, "%s", "[location_service]: Не удалось записать информацию о разположении устройства");
    return -1;
  }
  helpers::log(LOG_INFO, "%s", "[location_service]: Информация о расположении успешно записана");

  // Computed from the CIDR text itself, so a subnet of any size works.
  std::string network;
  if (helpers::network_helper::get_network_address(location.device_subnet, network) != 0) {
    helpers::log(LOG_WARNING, "[location_service]: Не удалось получить список адресов по подсети: [%s]",
                 location.device_subnet.c_str());
    return -1;
  }
  std::string server;
  if (helpers::network_helper::replace_last_oktet(network, kStatisticsServerOctet, server) != 0) {
    helpers::log(LOG_WARNING, "[location_service]: Не удалось получить адрес сервера статистики [%s]", network.c_str());
    return -1;
  }
  helpers::log(LOG_INFO, "[location_service]: Получен адрес сервера статистики [%s]", server.c_str());

  const std::string content = environment.read_all_file(kSyslogNgPath);
  if (content.empty()) {
    helpers::log(LOG_WARNING, "%s", "[location_service]: Файл конфигурации syslog-ng пуст [/etc/sysconfig/syslog-ng]");
    return -1;
  }
  const std::optional<std::string> updated = forwarding_to(content, server);
  if (!updated) return 0;
  if (!environment.set_value_to_file(kSyslogNgPath, *updated)) {
    helpers::log(LOG_WARNING, "%s",
                 "[location_service]: Ошибка записи в файл /etc/sysconfig/syslog-ng. "
                 "Конфигурация syslog-ng не обновлена");
    return -1;
  }
  helpers::log(LOG_INFO, "%s", "[location_service]: Конфигурация syslog-ng обновлена");

  const command_result restart = warn_if_failed(executor().execute("systemctl restart syslog-ng"),
                                                "[location_service]: Ошибка при попытке перезапустить syslog-ng");
  return restart.code == 0 ? 0 : -1;
}

}  // namespace services
