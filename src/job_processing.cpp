// One job from the job server, end to end.
#include <exception>
#include <optional>
#include <string>

#include "helpers/at_schedule.h"
#include "helpers/log.h"
#include "models/job_status.h"
#include "services/environment_service.h"
#include "services/executor.h"
#include "services/producer.h"
#include "services/result_spool.h"
#include "services/spooled_job.h"
#include "zaz_aradud_edera.h"

namespace agent {
namespace {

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

std::string get_current_date(const helpers::clock& now) { return helpers::job_date_text(now.now_seconds()); }

// The spool owns the job's result from before its command starts: the
// command's end and its output are kept before anything of them is sent, and
// what the server does not take stays for the redelivery passes.
void process_message(models::job received, helpers::sleeper& pause, helpers::sleeper& retries,
                     services::result_spool& spool) {
  const in_progress_scope in_progress;
  helpers::log(LOG_INFO, "Получена задача: [%s]. %s", received.job_id.c_str(), received.body.c_str());
  const std::string device_id = services::environment_service().get_device_id();
  try {
    services::producer producer(retries, {}, spool);
    const models::job_state running = models::job_state::running;
    helpers::log(LOG_INFO, "Изменение статуса задачи: [%s]. %s", received.job_id.c_str(), models::wire_text(running));
    (void)producer.send_staus({received.job_id, device_id, running});

    services::spooled_job job = spool.begin(received.job_id, device_id);
    services::job_result& result = job.finish(services::executor().execute(received.body, job));
    helpers::log(LOG_INFO, "Изменение статуса задачи: [%s]. %s", received.job_id.c_str(),
                 models::wire_text(result.status));
    (void)producer.deliver(result, services::producer::attempts::with_retries);
    job.settle();

    hold_back_after_at(received.body, pause);
    helpers::log(LOG_INFO, "Обработка задачи: [%s] завершена.", received.job_id.c_str());
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "Непредвиденная ошибка: %s", error.what());
  }
}

}  // namespace agent
