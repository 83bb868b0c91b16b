#include "services/registration_service.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <vector>

#include "helpers/activity_storage_helper.h"
#include "helpers/agent_status.h"
#include "helpers/ascii.h"
#include "helpers/log.h"
#include "helpers/service_loop.h"
#include "helpers/settings_helper.h"
#include "models/registration_request.h"
#include "services/environment_service.h"

namespace services {

namespace {

constexpr std::size_t kUuidLength = 36;

// Whether `c` may stand at position `i` of an identifier in the 8-4-4-4-12
// layout: hyphens between the groups, the version digit 0 to 5, the variant
// digit 0, 8, 9, a or b, hexadecimal digits elsewhere, letters in any case.
bool fits_uuid_position(std::size_t i, char c) {
  switch (i) {
    case 8:
    case 13:
    case 18:
    case 23:
      return c == '-';
    case 14:
      return c >= '0' && c <= '5';
    case 19: {
      const char variant = helpers::to_lower(c);
      return variant == '0' || variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
    }
    default:
      return helpers::is_hex_digit(c);
  }
}

}  // namespace

// The whole-text pattern
// ^[0-9a-f]{8}-[0-9a-f]{4}-[0-5][0-9a-f]{3}-[089ab][0-9a-f]{3}-[0-9a-f]{12}$
// (icase) has a fixed length, so it comes down to one test per position.
bool registration_service::validate_uuid(const std::string& text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!fits_uuid_position(i, text[i])) return false;
  }
  return true;
}

bool registration_service::check_registration() {
  environment_service environment(paths_);
  const std::string device_id = environment.get_device_id();
  const std::string mac = environment.get_mac();
  std::vector<std::string> macs = environment.get_all_mac();

  // The list itself is not sent; a device whose interfaces cannot be listed is
  // in no state to identify itself.
  std::vector<std::string> addresses;
  if (environment.get_all_mac_addresses(addresses) != 0) {
    helpers::log(LOG_WARNING, "%s", "[registration_service]: Не удалось получить список mac адресов");
    return false;
  }

  if (!device_id.empty()) {
    helpers::log(LOG_INFO, "[registration_service]: Устройство %s уже зарегистрировано", device_id.c_str());
    return true;
  }

  models::registration_request request;
  request.mac = mac;
  request.macAddresses = std::move(macs);
  request.biosUuid = environment.get_uuid();
  request.serialNumber = environment.get_serial_number();
  request.family = environment.get_family();
  request.ip = environment.get_ip();
  request.manufacturer = environment.get_manufacturer();
  request.productName = environment.get_product_name();
  request.SKUNumber = environment.get_sku_number();
  request.type = environment.get_device_type_name();
  request.version = helpers::activity_storage_helper::get_os_version();
  request.agentOkrvVersion = environment.get_okrv_version();
  request.distributionVersion = environment.get_distribution_version();

  const std::string body = models::to_json(request);
  helpers::log(LOG_DEBUG, "[registration_service]: registration request body: %s", body.c_str());

  const std::string path = helpers::settings_helper::get_register_path();
  if (path.empty()) {
    helpers::log(LOG_ERR, "%s", "[registration_service]: Path for registration request is empty!\n");
    return false;
  }
  const std::string url = helpers::settings_helper::get_vel_server_path(path);
  const std::string authorization = helpers::settings_helper::api_key_authorization();

  const helpers::http_response answer = client_.post(url, body, authorization);
  if (answer.code != 200) {
    helpers::log(LOG_ERR, "[registration_service]: Ошибка при обращении к серверу. Код: %ld. Ошибка: %s",
                 static_cast<long>(answer.code), answer.body.c_str());
    return false;
  }

  // The server sends the identifier bare or as a JSON string.
  std::string candidate = answer.body;
  std::erase(candidate, '"');
  if (!validate_uuid(candidate)) {
    helpers::log(LOG_WARNING,
                 "[registration_service]: Ответ сервера регистрации не корректный (ожидался uuid). Ответ сервера: %s",
                 candidate.c_str());
    return false;
  }

  if (!environment.set_device_id(candidate)) {
    helpers::log(LOG_WARNING, "%s",
                 "[registration_service]: Устройство не зарегистрировано. Причина: не удалось создать или записать в "
                 "файл /etc/zaz-aradud-edera/registration");
    return false;
  }
  // The other loops wait for the identifier; let them start now rather than
  // at the end of their pause.
  helpers::announce_registration();
  helpers::log(LOG_INFO, "[registration_service]: Устройство %s зарегистрировано", candidate.c_str());

  const bool mac_written = environment.set_registration_mac(mac);
  helpers::log(LOG_INFO, "[registration_service]: Регистрационный mac адрес [%s] %s", mac.c_str(),
               mac_written ? "записан" : "не записан");
  return true;
}

void registration_service::start() {
  const int poll_delay = helpers::settings_helper::get_vel_settings().poll_delay;
  // Without an identifier no other service can work: keep trying, after a
  // failed attempt and after one that threw alike.
  const auto retry = [poll_delay] {
    const int minutes = poll_delay == 0 ? 1 : poll_delay;
    helpers::log(LOG_WARNING, "[registration_service]: Регистрация не прошла. Следующая попытка через %d минут",
                 minutes);
    return helpers::loop_pause::after(std::chrono::minutes(minutes));
  };
  helpers::run_loop({"[registration_service]: "}, retry, pause_, helpers::cadence(random_), [&] {
    if (!check_registration()) return retry();
    helpers::current_status().set_registered(true);
    return helpers::loop_pause::finished();
  });
}

}  // namespace services
