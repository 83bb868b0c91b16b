/*
 * Fetches the device's location from the management server, stores the raw answer under
 * paths_.school_info(), and points syslog-ng forwarding at a statistics server derived from the
 * subnet in that answer. Each step runs only if the previous one succeeded, and any failure
 * returns -1 at once, leaving what earlier steps wrote in place. syslog-ng is restarted only when
 * its configuration was rewritten.
 */
#include "services/location_service.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "helpers/file_operations.h"
#include "helpers/log.h"
#include "helpers/network_helper.h"
#include "helpers/settings_helper.h"
#include "helpers/syslog_ng_settings.h"
#include "models/json_reader.h"
#include "models/location_response.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {

namespace {

constexpr const char* kSyslogNgPath = "/etc/sysconfig/syslog-ng";
// The last octet given to replace_last_oktet to form the statistics server's address from the
// subnet's network address.
constexpr int kStatisticsServerOctet = 20;

void make_directory_for_everyone(const std::string& path) {
  // Other software on the device writes there too; the umask must not narrow it.
  (void)helpers::real_file_operations().make_directory(path, 0775);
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
  // The body is parsed before anything is written, so an answer that does not deserialise is never
  // stored.
  if (const auto failure = models::from_json(answer.body, location)) {
    helpers::log(LOG_ERR,
                 "[location_service]: Ошибка при десериализации модели расположения устройства. Код: %d. Сообщение: %s",
                 failure->code, failure->message.c_str());
    return -1;
  }

  make_directory_for_everyone(paths_.school_info_directory());
  environment_service environment(paths_);
  // The server's body is stored as received, not re-serialised from the parsed model.
  if (!environment.set_value_to_file(paths_.school_info(), answer.body, helpers::file_mode::keep_existing)) {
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
  const std::optional<std::string> updated = helpers::syslog_ng::forwarding_to(content, server);
  // No new text means the configuration already forwards to this server: success with no write or
  // restart.
  if (!updated) return 0;
  if (!environment.set_value_to_file(kSyslogNgPath, *updated, helpers::file_mode::keep_existing)) {
    helpers::log(LOG_WARNING, "%s",
                 "[location_service]: Ошибка записи в файл /etc/sysconfig/syslog-ng. "
                 "Конфигурация syslog-ng не обновлена");
    return -1;
  }
  helpers::log(LOG_INFO, "%s", "[location_service]: Конфигурация syslog-ng обновлена");

  // Restarted so syslog-ng reads the rewritten file; its status decides the return value.
  const command_result restart = warn_if_failed(executor().execute("systemctl restart syslog-ng"),
                                                "[location_service]: Ошибка при попытке перезапустить syslog-ng");
  return restart.code == 0 ? 0 : -1;
}

}  // namespace services
