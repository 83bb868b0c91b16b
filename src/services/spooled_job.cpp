#include "services/spooled_job.h"

#include <exception>

#include "helpers/clock.h"
#include "helpers/log.h"
#include "services/producer.h"
#include "services/result_spool.h"

namespace services {

models::job_state final_state(int code) {
  if (code == 0) return models::job_state::done;
  if (code == kTimedOutStatus) return models::job_state::timed_out;
  return models::job_state::failed;
}

spooled_job::spooled_job(result_spool& spool, const std::string& job_id, const std::string& device_id)
    : spool_(spool),
      result_{.job_id = job_id, .device_id = device_id, .entry = spool.start_entry(job_id, device_id)},
      output_(job_id, spool.partial_file(result_.entry), spool.output_budget(), spool.files_,
              [this](const std::string& why) { spool_.record_cut(result_.entry, why); }) {}

spooled_job::~spooled_job() {
  if (finished_) return;
  try {
    (void)finish(-1);
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "[result_spool]: Результат задачи [%s] не сохранён: %s", result_.job_id.c_str(),
                 error.what());
  }
}

// On the executor's waiting thread while the job's thread still reads the
// output: it touches only what the output does not, and the spool's index
// under its mutex; finish() reads them once the executor has returned.
void spooled_job::command_ended(int code) {
  if (ended_) return;
  ended_ = true;
  result_.status = final_state(code);
  result_.finished = spool_.clock_.now_seconds();
  spool_.record_end(result_.entry, result_);
}

job_result& spooled_job::finish(int code) {
  command_ended(code);
  finished_ = true;
  if (result_.status == models::job_state::timed_out) {
    output_.discard();
    result_.form = output_form::plain;
    result_.data = "Прервано по таймауту. " + helpers::job_date_text(result_.finished);
    result_.output_size = result_.data_size = result_.data.size();
  } else {
    output_.finish(result_);
  }
  (void)spool_.store_finished(result_);
  return result_;
}

void spooled_job::settle() {
  if (fully_accepted(result_)) {
    spool_.discard(result_);
    return;
  }
  helpers::log(LOG_WARNING, "[result_spool]: Результат задачи [%s] не доставлен; повторная отправка через [%d] минут",
               result_.job_id.c_str(), kRedeliveryMinutes);
}

}  // namespace services
