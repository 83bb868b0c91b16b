/*
 * Binds the device to a school on the management server, one attempt per cycle, and repeats that
 * cycle with pauses chosen by its outcome. bind() takes the device id and the stored binding flag
 * from environment_service, asks the server's check-device-binding, posts to bind only when the
 * server says the device is not bound, and then stores the flag so that later cycles make no
 * request. start() hands bind() to run_loop, publishes the bound status after every cycle and maps
 * the outcome to the next pause. Each failure path returns -1 after exactly one log message.
 */
#include "services/binding_service.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "helpers/agent_status.h"
#include "helpers/log.h"
#include "helpers/service_loop.h"
#include "helpers/settings_helper.h"
#include "models/binding_records.h"
#include "models/json_reader.h"
#include "services/environment_service.h"

namespace services {

namespace {

// 43200 s is 12 hours and 1800 s is 30 minutes; the failure pause is also given to run_loop as the
// pause after a cycle that throws.
constexpr std::chrono::seconds kBoundPause{43200};
constexpr std::chrono::seconds kUnregisteredPause{60};
constexpr std::chrono::seconds kFailurePause{1800};

std::string device_path(const std::string& device_id, const char* action) {
  // Builds "/vel/api/devices/<id>/<action>" with the id inserted as given, and lets
  // settings_helper turn it into the server path.
  return helpers::settings_helper::get_vel_server_path("/vel/api/devices/" + device_id + "/" + action);
}

/// The server's answer as `Record`; nothing, after the log message, when it cannot be read.
template <class Record>
std::optional<Record> read_answer(const std::string& body) {
  Record record;
  // A non-empty result from from_json means failure, and the partly filled record is dropped.
  if (const auto failure = models::from_json(body, record)) {
    helpers::log(LOG_ERR, "[binding_service]: Ошибка при десериализации привязки устройства. Код: %d. Сообщение:%s",
                 failure->code, failure->message.c_str());
    return std::nullopt;
  }
  return record;
}

}  // namespace

int binding_service::bind() {
  environment_service environment(paths_);
  const std::string device_id = environment.get_device_id();
  // An empty id means not registered: warning, outcome 1, no request.
  if (device_id.empty()) {
    helpers::log(LOG_WARNING, "%s", "[binding_service]: Устройство не зарегистрировано, привязка невозможна.");
    return 1;
  }
  // A stored binding ends the cycle with 0 before any request.
  if (environment.get_device_binding()) {
    helpers::log(LOG_INFO, "%s", "[binding_service]: Устройство уже привязано к школе");
    return 0;
  }

  const std::string authorization = helpers::settings_helper::api_key_authorization();
  const helpers::http_response check = client_.get(device_path(device_id, "check-device-binding"), authorization);
  // Any status but 200 is a failure.
  if (check.code != 200) {
    helpers::log(LOG_ERR,
                 "[binding_service]: Произошла ошибка при попытке получить флаг привязки устройства. Код: %ld. "
                 "Сообщение: %s,",
                 static_cast<long>(check.code), check.message.c_str());
    return -1;
  }
  const auto checked = read_answer<models::device_binding_result>(check.body);
  if (!checked) return -1;

  // When the server already reports the binding, the POST is skipped and only the flag is stored.
  if (!checked->binding) {
    const helpers::http_response answer = client_.post(device_path(device_id, "bind"), "", authorization);
    if (answer.code != 200) {
      // A POST that failed below HTTP carries its failure text in the body.
      helpers::log(LOG_ERR,
                   "[binding_service]: Произошла ошибка при попытке автоматической привязки устройства. Код: %ld. "
                   "Сообщение: %s,",
                   static_cast<long>(answer.code), answer.body.c_str());
      return -1;
    }
    const auto bound = read_answer<models::bind_result>(answer.body);
    if (!bound) return -1;
    // A 200 answer whose bind_result is false still fails the cycle.
    if (!bound->bind_result) {
      helpers::log(LOG_ERR, "%s", "[binding_service]: Устройство не привязано к школе");
      return -1;
    }
  }

  // If storing the flag fails, the cycle fails and the next one asks the server again.
  if (!environment.set_device_binding(1)) {
    helpers::log(LOG_ERR, "%s", "[binding_service]: Произошла ошибка при установке информации о биндинге.");
    return -1;
  }
  helpers::log(LOG_INFO, "%s", "[binding_service]: Устройство успешно привязано к школе");
  return 0;
}

void binding_service::start() {
  const helpers::cadence schedule(random_);
  helpers::run_loop({"[binding_service]: "}, helpers::loop_pause::after(kFailurePause), pause_, schedule, [this] {
    const int outcome = bind();
    // Set after every cycle, so outcomes 1 and -1 both mark the device as not bound.
    helpers::current_status().set_bound(outcome == 0);
    switch (outcome) {
      case 0: return helpers::loop_pause::after(kBoundPause);
      // Registration announces itself, so binding follows it within moments.
      case 1: return helpers::loop_pause::until_registered(kUnregisteredPause);
      default: return helpers::loop_pause::after(kFailurePause);
    }
  });
}

}  // namespace services
