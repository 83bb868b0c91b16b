#include "services/consumer.h"

#include <exception>

#include "helpers/agent_status.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "models/json_reader.h"
#include "services/environment_service.h"

namespace services {

namespace {
constexpr std::chrono::seconds kPauseAfterJob{10};
constexpr std::chrono::seconds kUnregisteredRetry{60};
constexpr helpers::failure_tag kTag{"[consumer] "};
}  // namespace

std::string consumer::get_url() {
  const models::server_settings settings = helpers::settings_helper::get_job_server_settings();
  environment_service environment;
  std::string device_id = environment.get_device_id();
  while (device_id.empty()) {
    helpers::log(LOG_WARNING, "%s", "Устройство не зарегистрировано. Отправить запрос на получение задач невозможно");
    if (!pause_.sleep_unregistered(kUnregisteredRetry)) return {};
    device_id = environment.get_device_id();
  }
  return models::url_of(settings, "/vel/storage/api/jobs/" + device_id);
}

helpers::loop_pause consumer::poll_once(const std::string& authorization, std::chrono::seconds poll_delay) {
  const std::string url = get_url();
  if (url.empty()) return helpers::loop_pause::finished();
  const helpers::http_response answer = client_.get(url, authorization);
  helpers::current_status().record_poll(answer.code);
  if (answer.code == 200) {
    models::job received;
    if (const auto failure = models::from_json(answer.body, received)) {
      helpers::log(LOG_ERR, "[consumer] Ошибка при десериализации. Код: %d. Сообщение:%s", failure->code,
                   failure->message.c_str());
      return helpers::loop_pause::after(poll_delay);
    }
    helpers::guarded(kTag, [&] { call_async(received).get(); });
    return helpers::loop_pause::after(kPauseAfterJob);
  }
  if (answer.code == 404) {
    helpers::log(LOG_WARNING, "%s", "Для устройства нет активных задач");
  } else {
    const std::string message = "Ошибка при попытке получить сообщение. Status code: " + std::to_string(answer.code);
    helpers::log(LOG_WARNING, "%s", message.c_str());
  }
  return helpers::loop_pause::after(poll_delay);
}

void consumer::start() {
  const models::server_settings settings = helpers::settings_helper::get_job_server_settings();
  const std::string authorization = helpers::settings_helper::basic_authorization(settings.credential);
  const std::chrono::seconds poll_delay(settings.jobs_poll_delay);
  helpers::run_loop(kTag, helpers::loop_pause::after(poll_delay), pause_,
                    [&] { return poll_once(authorization, poll_delay); });
}

}  // namespace services
