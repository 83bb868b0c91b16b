// One job from the job server, end to end.
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "helpers/at_schedule.h"
#include "helpers/log.h"
#include "models/job_status.h"
#include "services/environment_service.h"
#include "services/executor.h"
#include "services/producer.h"
#include "zaz_aradud_edera.h"

namespace agent {
namespace {

const char* final_status(int code) {
  if (code == 0) return "Выполнено";
  if (code == services::kTimedOutStatus) return "Таймаут";
  return "Ошибка";
}

// A command that scheduled something with "at" for now + n units holds the
// pipeline n + 3 minutes (the unit word is not read), so that the next job
// does not start before the scheduled one has had its time.
void hold_back_after_at(const std::string& body, helpers::sleeper& pause) {
  const std::optional<std::string> number = helpers::at_minutes_text(body);
  if (!number) return;
  const int minutes = std::stoi(*number);  // beyond an int: std::out_of_range
  helpers::log(LOG_INFO, "Получена задача с at. Время ожидания до получения следующей команды %d минут", minutes);
  (void)pause.sleep(std::chrono::minutes(static_cast<std::int64_t>(minutes) + 3));
}

// Clears the in-progress flag however the job ends.
struct in_progress_scope {
  in_progress_scope() { command_in_progress.set(true); }
  ~in_progress_scope() { command_in_progress.set(false); }
  in_progress_scope(const in_progress_scope&) = delete;
  in_progress_scope& operator=(const in_progress_scope&) = delete;
};

}  // namespace

std::string get_current_date(const helpers::clock& now) {
  const auto seconds = static_cast<std::time_t>(now.now_seconds());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+3:00", &local);
  return text;
}

void process_message(models::job received, helpers::sleeper& pause) {
  const in_progress_scope in_progress;
  helpers::log(LOG_INFO, "Получена задача: [%s]. %s", received.job_id.c_str(), received.body.c_str());
  const std::string device_id = services::environment_service().get_device_id();
  models::job_status status{received.job_id, device_id, "Выполняется"};
  try {
    services::producer producer(pause);
    helpers::log(LOG_INFO, "Изменение статуса задачи: [%s]. %s", received.job_id.c_str(), status.status.c_str());
    (void)producer.send_staus(status);

    services::command_result result = services::executor().execute(received.body);
    status.status = final_status(result.code);
    helpers::log(LOG_INFO, "Изменение статуса задачи: [%s]. %s", received.job_id.c_str(), status.status.c_str());
    (void)producer.send_staus(status);

    helpers::log(LOG_INFO, "Отправка вывода консоли задачи: [%s].", received.job_id.c_str());
    std::string output =
        result.code == services::kTimedOutStatus ? "Прервано по таймауту. " + get_current_date() : std::move(result.output);
    (void)producer.send_output(received.job_id, device_id, status.status, std::move(output));

    hold_back_after_at(received.body, pause);
    helpers::log(LOG_INFO, "Обработка задачи: [%s] завершена.", received.job_id.c_str());
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "Непредвиденная ошибка: %s", error.what());
  }
}

}  // namespace agent
