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
#include "services/job_result.h"
#include "services/output_collector.h"
#include "services/result_spool.h"
#include "services/producer.h"
#include "zaz_aradud_edera.h"

namespace agent {
namespace {

models::job_state final_status(int code) {
  if (code == 0) return models::job_state::done;
  if (code == services::kTimedOutStatus) return models::job_state::timed_out;
  return models::job_state::failed;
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

// While it lives, the spool knows the job's command is running: an agent
// stopped meanwhile reports the job as interrupted when it starts again,
// rather than running it twice. Anything but a stop of the process clears it.
class command_running {
 public:
  command_running(services::result_spool& spool, const models::job& job, const std::string& device_id)
      : spool_(spool), entry_(spool.command_started(job.job_id, device_id)) {}
  ~command_running() { spool_.command_ended(); }
  command_running(const command_running&) = delete;
  command_running& operator=(const command_running&) = delete;

  /// The job's entry in the spool; empty when the spool cannot be used.
  [[nodiscard]] const std::string& entry() const { return entry_; }

 private:
  services::result_spool& spool_;
  std::string entry_;
};

// Runs the job's command and keeps its result in the spool before anything of
// it is sent. The output is kept as it will be sent while the command prints;
// a timed-out command's is replaced by the time-out text. The command's end is
// stored as soon as it ends; a compressed output, finished after, follows.
services::job_result run_command(const models::job& received, const std::string& device_id,
                                 services::result_spool& spool) {
  services::job_result result{.job_id = received.job_id, .device_id = device_id};
  const command_running running(spool, received, device_id);
  result.entry = running.entry();
  services::output_collector output(received.job_id, spool.output_file(running.entry()), spool.output_budget(),
                                    spool.files());
  const int code = services::executor().execute(received.body, output);
  result.status = final_status(code);
  if (code == services::kTimedOutStatus) {
    output.discard();
    result.data = "Прервано по таймауту. " + get_current_date();
    result.output_size = result.data_size = result.data.size();
  } else if (output.compressed()) {
    result.form = services::output_form::compressed;
    result.output_size = output.output_size();
    const bool stored = spool.store(result, true);
    output.finish(result);
    if (stored) (void)spool.store_output(result);
    return result;
  } else {
    output.finish(result);
  }
  (void)spool.store(result);
  return result;
}

// What the server has not taken stays in the spool for the redelivery passes;
// a result the spool could not keep is gone once the job's attempts are.
void keep_undelivered(const services::job_result& result, services::result_spool& spool) {
  if (services::fully_accepted(result)) {
    spool.discard(result);
    return;
  }
  if (result.entry.empty()) {
    helpers::log(LOG_WARNING, "[result_spool]: Результат задачи [%s] не доставлен и не сохранён", result.job_id.c_str());
    spool.discard(result);
    return;
  }
  helpers::log(LOG_WARNING, "[result_spool]: Результат задачи [%s] не доставлен; повторная отправка через [%d] минут",
               result.job_id.c_str(), services::kRedeliveryMinutes);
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

    services::job_result result = run_command(received, device_id, spool);
    helpers::log(LOG_INFO, "Изменение статуса задачи: [%s]. %s", received.job_id.c_str(),
                 models::wire_text(result.status));
    (void)producer.deliver(result, services::producer::attempts::with_retries);
    keep_undelivered(result, spool);

    hold_back_after_at(received.body, pause);
    helpers::log(LOG_INFO, "Обработка задачи: [%s] завершена.", received.job_id.c_str());
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "Непредвиденная ошибка: %s", error.what());
  }
}

}  // namespace agent
