/*
 * Runs the device's job-poll loop. start reads the server settings once and hands poll_once to the
 * shared loop helper, which calls it again and again and sleeps for the pause each pass returns.
 * Each pass builds the poll URL, gives spooled results a chance to reach the server, then fetches
 * one job under the admission guard. It either runs that job through the event's handlers or, when
 * the spool already knows the job, offers the stored result instead. next_redelivery_ and
 * last_offer_ hold the redelivery schedule and per-job offer times in monotonic seconds, touched
 * only from this loop.
 */
#include "services/consumer.h"

#include <exception>

#include "helpers/agent_status.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "models/json_reader.h"
#include "services/environment_service.h"
#include "services/producer.h"

namespace services {

namespace {
// Returned after a job ran or a stored result was delivered; fixed, unlike the poll delay, which
// the cadence spreads.
constexpr std::chrono::seconds kPauseAfterJob{10};
// Wait between identifier checks while the device is not registered.
constexpr std::chrono::seconds kUnregisteredRetry{60};
constexpr helpers::failure_tag kTag{"[consumer] "};
}  // namespace

std::string consumer::get_url() {
  const models::server_settings settings = helpers::settings_helper::get_job_server_settings();
  environment_service environment;
  std::string device_id = environment.get_device_id();
  while (device_id.empty()) {
    helpers::log(LOG_WARNING, "%s", "Устройство не зарегистрировано. Отправить запрос на получение задач невозможно");
    // A false sleep means the agent is stopping; the empty URL then tells poll_once to finish.
    if (!pause_.sleep_unregistered(kUnregisteredRetry)) return {};
    device_id = environment.get_device_id();
  }
  return models::url_of(settings, "/vel/storage/api/jobs/" + device_id);
}

bool consumer::deliver(job_result& result) {
  // The offer time is recorded before the attempt, so a failed delivery still keeps offer_again
  // from resending within one redelivery interval; only success removes the entry.
  last_offer_[result.job_id] = clock_.monotonic().seconds;
  if (!publisher_.deliver(result, producer::attempts::once)) return false;
  last_offer_.erase(result.job_id);
  helpers::log(LOG_INFO, "[result_spool]: Результат задачи [%s] доставлен с опозданием", result.job_id.c_str());
  return true;
}

void consumer::redeliver_if_due() {
  const std::int64_t now = clock_.monotonic().seconds;
  // The first call finds no schedule and runs at once; later calls wait for the drawn time.
  if (next_redelivery_ && now < *next_redelivery_) return;
  // The next pass is scheduled before this one runs, so a pass that throws still moves the
  // schedule forward.
  next_redelivery_ = now + redelivery_.next(std::chrono::minutes(kRedeliveryMinutes)).count();
  // A false from deliver is dropped here; that result's last_offer_ entry stays until a later
  // success.
  for (auto& result : spool_.pending()) (void)deliver(result);
  report_waiting();
}

void consumer::report_waiting() {
  const result_spool::summary waiting = spool_.describe();
  helpers::current_status().set_results_waiting(waiting.results, waiting.oldest_age);
}

helpers::loop_pause consumer::offer_again(job_result& stored, std::chrono::seconds poll_delay) {
  const auto offered = last_offer_.find(stored.job_id);
  const std::int64_t interval = std::int64_t{kRedeliveryMinutes} * 60;
  const std::int64_t now = clock_.monotonic().seconds;
  // A job served again within one interval of its last offer only logs and waits, so a server that
  // keeps handing out the same job does not receive the result on every poll.
  if (offered != last_offer_.end() && now - offered->second < interval) {
    // Minutes left, rounded up: with a 600 s interval, an offer at 1000 s and now at 1130 s, (1000
    // + 600 − 1130 + 59) / 60 = 529 / 60 = 8.
    const std::int64_t minutes = (offered->second + interval - now + 59) / 60;
    helpers::log(LOG_WARNING,
                 "[consumer] Результат задачи [%s] ещё не доставлен: команда не будет выполнена повторно, "
                 "результат будет отправлен снова через [%lld] минут",
                 stored.job_id.c_str(), static_cast<long long>(minutes));
    return helpers::loop_pause::after(poll_delay);
  }
  helpers::log(LOG_WARNING,
               "[consumer] Результат задачи [%s] ещё не доставлен: команда не будет выполнена повторно, "
               "отправляется сохранённый результат",
               stored.job_id.c_str());
  return deliver(stored) ? helpers::loop_pause::fixed(kPauseAfterJob) : helpers::loop_pause::after(poll_delay);
}

helpers::loop_pause consumer::poll_once(const std::string& authorization, std::chrono::seconds poll_delay) {
  const std::string url = get_url();
  // An empty URL only comes from a stop while waiting for registration.
  if (url.empty()) return helpers::loop_pause::finished();
  redeliver_if_due();
  models::job received;
  std::optional<job_result> stored;
  result_spool::job_presence presence = result_spool::job_presence::none;
  helpers::http_response answer;
  {
    // Between the server's answer and the job's start a stop must wait: the
    // server has handed the job out.
    helpers::admitted_poll poll(admission_);
    // A closed admission means the agent is stopping, so nothing is fetched.
    if (!poll.open()) return helpers::loop_pause::finished();
    answer = client_.get(url, authorization);
    helpers::current_status().record_poll(answer.code);
    if (answer.code == 200) {
      // A body that cannot be read waits the poll delay with nothing run and the spool untouched.
      if (const auto failure = models::from_json(answer.body, received)) {
        helpers::log(LOG_ERR, "[consumer] Ошибка при десериализации. Код: %d. Сообщение:%s", failure->code,
                     failure->message.c_str());
        return helpers::loop_pause::after(poll_delay);
      }
      // Spool presence is read while the guard is held and decides between running the job,
      // re-offering its result and skipping it.
      presence = spool_.presence(received.job_id);
      if (presence == result_spool::job_presence::stored) stored = spool_.find(received.job_id);
      // Only a job unknown to the spool is announced as following; admission_ is cleared again
      // once that job has run.
      if (presence == result_spool::job_presence::none) poll.job_follows();
    }
  }
  if (answer.code == 200) {
    helpers::loop_pause pause = helpers::loop_pause::fixed(kPauseAfterJob);
    if (stored) {
      pause = offer_again(*stored, poll_delay);
    } else if (presence != result_spool::job_presence::none) {
      helpers::log(LOG_WARNING,
                   presence == result_spool::job_presence::damaged
                       ? "[consumer] Запись о результате задачи [%s] повреждена и отложена: команда не будет выполнена "
                         "повторно"
                       : "[consumer] Результат задачи [%s] ещё сохраняется: команда не будет выполнена повторно",
                   received.job_id.c_str());
      pause = helpers::loop_pause::after(poll_delay);
    } else {
      // Raises the job event and blocks on its future, so the next poll waits for every handler;
      // guarded logs what they throw and returns normally.
      helpers::guarded(kTag, [&] { call_async(received).get(); });
      admission_.set(false);
    }
    // The status is refreshed after every served job, whichever branch handled it.
    report_waiting();
    return pause;
  }
  // 404 means no job for this device; any other code is logged with its number. Both wait the poll
  // delay.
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
  // The first wait uses the poll delay; the cadence spreads later ones, while fixed pauses stay
  // exact.
  helpers::run_loop(kTag, helpers::loop_pause::after(poll_delay), pause_, helpers::cadence(random_),
                    [&] { return poll_once(authorization, poll_delay); });
}

}  // namespace services
