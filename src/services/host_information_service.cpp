/*
 * Uploads the device inventory to the management server and runs the loop that repeats it. send()
 * needs a registered device id, then gathers the hostname, serial number, the inventory tool's id
 * and the Base64 of /etc/luminv into one JSON body. It compares that body's fingerprint with the
 * one kept at paths_.inventory_fingerprint(), and an equal one ends the attempt with 0 and no
 * request. Only a 0 from send_request() lets send() store the new fingerprint, so a rejected body
 * is never recorded. start() sleeps a randomised first wait, then hands send() to
 * helpers::run_loop, which takes each next pause from the attempt's result.
 */
#include "services/host_information_service.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

#include "helpers/base64.h"
#include "helpers/fingerprint.h"
#include "helpers/log.h"
#include "helpers/service_loop.h"
#include "helpers/settings_helper.h"
#include "helpers/string_helper.h"
#include "models/host_information_request.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {

namespace {

// 15 minutes: the fixed part of the first wait and also the span its random phase is drawn over.
constexpr std::chrono::seconds kFirstPause{900};
constexpr std::chrono::seconds kUnregisteredPause{60};
constexpr std::chrono::seconds kCyclePause{43200};
constexpr const char* kInventoryPath = "/etc/luminv";
constexpr int kNotRegistered = 1;
// A post that got no HTTP status at all (code 0), kept apart from 0, which means accepted.
constexpr int kNoResponse = -1;

// The inventory tool's device identifier; 0, after a warning naming the text,
// when it is not a number that fits.
std::int32_t trel5_id_of(const std::string& text) {
  // std::stoi skips leading whitespace and stops at the first non-digit: " 42\n" and "42abc" give
  // 42, while an empty text or "abc" throws invalid_argument and "99999999999" throws
  // out_of_range.
  try {
    return std::stoi(text);
  } catch (const std::out_of_range&) {
    helpers::log(LOG_WARNING, "[host_information_service]: Trel5Id вне допустимого диапазона: [%s]. Будет передан 0",
                 text.c_str());
  } catch (const std::invalid_argument&) {
    helpers::log(LOG_WARNING, "[host_information_service]: Trel5Id не является числом: [%s]. Будет передан 0",
                 text.c_str());
  }
  return 0;
}

// The id text reported by the inventory tool; "0" when it cannot be asked.
std::string trel5_id_text(const executor& commands) {
  const std::string tool = helpers::settings_helper::get_trel5connect_path();
  if (tool.empty()) {
    helpers::log(LOG_ERR, "%s", "[host_information_service]: Path for trel5connect is empty!\n");
    return "0";
  }
  const command_result info = warn_if_failed(commands.query(tool + " -info"),
                                             "[host_information_service]: Ошибка при получении результатов trel5connect");
  // Any non-zero status drops the id to "0" rather than parsing partial output.
  if (info.code != 0) {
    helpers::log(LOG_WARNING, "%s", "[host_information_service]: Trel5Id передан не будет.");
    return "0";
  }
  // Whatever this yields, an empty text included, is checked by trel5_id_of, which turns a
  // non-number into 0.
  return helpers::get_value_by_key(info.output, "device_id");
}

}  // namespace

std::string host_information_service::get_url(std::string path) {
  return helpers::settings_helper::get_vel_server_path("/vel/api/" + path);
}

int host_information_service::send_request(std::string url, std::string body) {
  const std::string authorization = helpers::settings_helper::api_key_authorization();
  const helpers::http_response answer = client_.post(url, body, authorization);
  // Only status 200 counts as accepted; any other, even another 2xx, is returned as a failure.
  if (answer.code == 200) return 0;
  helpers::log(LOG_WARNING,
               "[host_information_service]: Не удалось отправить запрос на сервер [%s]. Код [%ld] Сообщение [%s]",
               url.c_str(), static_cast<long>(answer.code), answer.message.c_str());
  // Returning 0 here would let send() take a missing response for acceptance and store the
  // fingerprint.
  if (answer.code == 0) return kNoResponse;
  return static_cast<int>(answer.code);
}

int host_information_service::send() {
  environment_service environment(paths_);
  const std::string device_id = environment.get_device_id();
  if (device_id.empty()) {
    helpers::log(LOG_WARNING, "%s",
                 "[host_information_service]: Устройство не зарегистрировано. Отправка информации об устройстве "
                 "невозможна.");
    return kNotRegistered;
  }
  const std::string url = get_url("devices/" + device_id + "/device-details");

  const executor commands;
  const command_result host =
      warn_if_failed(commands.query("hostname"), "[host_information_service]: Ошибка при получении hostname");
  if (host.code != 0) return host.code;

  models::host_information_request request;
  request.serial_number = environment.get_serial_number();
  // A missing serial number only warns; the request is still sent with it empty.
  if (request.serial_number.empty()) {
    helpers::log(LOG_WARNING, "%s", "[host_information_service]: Отсутствует серийный номер устройства.");
  }
  request.trel5_id = trel5_id_of(trel5_id_text(commands));
  request.hostname = host.output;
  // Command output ends in a line break: "host-1\n" becomes "host-1".
  helpers::string_helper::replace_all(request.hostname, "\n", "");

  const std::string inventory = environment.read_all_file(kInventoryPath);
  // An empty read, whether the file is missing or empty, leaves luminv unset; the rest is still
  // sent.
  if (inventory.empty()) {
    helpers::log(LOG_WARNING, "%s", "[host_information_service]: Файл [/etc/luminv] не найден");
  } else {
    request.luminv = helpers::base64_encode(inventory, false);
  }

  const std::string body = models::to_json(request);
  // The fingerprint covers the whole JSON body, so a changed hostname, serial or id is resent too,
  // not only a changed /etc/luminv.
  const std::string hash = helpers::fingerprint(body);
  const std::string fingerprint_path = paths_.inventory_fingerprint();
  if (environment.read_file(fingerprint_path.c_str()) == hash) {
    helpers::log(LOG_INFO, "%s", "[host_information_service]: Данные в /etc/luminv не изменились");
    return 0;
  }

  const int result = send_request(url, body);
  // A rejected or unanswered post leaves the stored fingerprint as it was, so the next cycle sends
  // again.
  if (result != 0) return result;
  // Only an accepted inventory is remembered; a rejected one is offered again.
  if (!environment.set_value_to_file(fingerprint_path, hash, helpers::file_mode::agent_private)) {
    // Still 0: the server has the data; the next cycle only posts the same body once more.
    helpers::log(LOG_WARNING, "%s", "[host_information_service]: Не удалось записать хэш по пути [/etc/luminv.md5]");
  }
  return 0;
}

std::chrono::seconds host_information_first_wait(helpers::random_source& random) {
  // The fixed 900 seconds plus the phase cadence_wait draws for the first position; a phase of 300
  // seconds gives 1200 seconds.
  return kFirstPause + helpers::cadence_wait(kFirstPause, helpers::cadence_position::first, random);
}

void host_information_service::start() {
  const std::chrono::seconds first = host_information_first_wait(random_);
  helpers::log(LOG_DEBUG, "[host_information_service]: Первая отправка через %lld с",
               static_cast<long long>(first.count()));
  // A false sleep means the agent is stopping, so the loop is never entered.
  if (!pause_.sleep(first)) return;
  // The first attempt took the random phase: the 12 hours only take ±10 %.
  const helpers::cadence schedule(random_, helpers::cadence_position::later);
  const helpers::loop_pause on_failure = helpers::loop_pause::after(kCyclePause);
  helpers::run_loop({"[host_information_service]: "}, on_failure, pause_, schedule, [this] {
    const int result = send();
    // An unregistered device is looked at again after 60 seconds or on registration, not after 12
    // hours.
    if (result == kNotRegistered) return helpers::loop_pause::until_registered(kUnregisteredPause);
    helpers::log(LOG_INFO,
                 "[host_information_service]: Отправка информации об устройстве завершена. Следующая отправка через "
                 "12 часов. Результат: %d",
                 result);
    // Every other result, a failed hostname or rejected post included, waits the whole cycle.
    return helpers::loop_pause::after(kCyclePause);
  });
}

}  // namespace services
