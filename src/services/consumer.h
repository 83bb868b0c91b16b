#pragma once

#include <chrono>
#include <map>
#include <string>

#include "events/event.h"
#include "helpers/cadence.h"
#include "helpers/clock.h"
#include "helpers/http_helper.h"
#include "helpers/in_progress_flag.h"
#include "helpers/service_loop.h"
#include "helpers/sleeper.h"
#include "models/job.h"
#include "services/producer.h"
#include "services/result_spool.h"

namespace services {

/// Polls the job server for this device's jobs and raises its job event for
/// each one, waiting until the handlers are done before it polls again, so
/// jobs run one after another. Runs on its own service thread.
class consumer : public events::event<models::job const> {
 public:
  explicit consumer(helpers::sleeper& pause = helpers::real_sleeper(),
                    helpers::http_helper client = helpers::http_helper({.max_body_bytes = helpers::kJobAnswerLimit}),
                    result_spool& spool = agent_spool(), const helpers::clock& clock = helpers::system_clock(),
                    helpers::in_progress_flag& admission = helpers::job_in_progress(),
                    helpers::random_source& random = helpers::system_random())
      : pause_(pause), client_(client), spool_(spool), clock_(clock), admission_(admission), random_(random),
        publisher_(pause, {}, spool, random), redelivery_(random) {}

  /// The job-poll URL of this device; waits, a minute at a time, until the
  /// device has an identifier. Empty when the agent is stopping meanwhile.
  std::string get_url();

  /// The poll loop; returns only when the agent is stopping. A pass that
  /// throws is logged and the loop goes on after the poll delay. The poll
  /// delay is a period: the first wait is a phase drawn over it, the later
  /// ones take ±10 % (helpers::cadence_wait); the 10 seconds after a job are exact.
  void start();

  /// One poll with the given authorization header line. First, when due (at
  /// the first poll, then every 10 minutes of the monotonic clock, a period
  /// that helpers::cadence_wait draws as it draws the poll delay), a
  /// redelivery pass offers the server once each report the spooled results
  /// still owe it, oldest first. Then it fetches, dispatches a job and waits
  /// for it (what the job's handler throws is logged). A job whose result is
  /// still in the spool is not run again: that result is offered instead, at
  /// most once per redelivery interval. Returns the pause before the next
  /// poll: 10 seconds after a job or a delivered result, `poll_delay`
  /// otherwise; finished when the agent is stopping (no poll is asked then).
  helpers::loop_pause poll_once(const std::string& authorization, std::chrono::seconds poll_delay);

 private:
  void redeliver_if_due();
  /// Shows in the status what waits in the spool.
  void report_waiting();
  /// Offers the server once what `result` still owes it; true when it has all.
  bool deliver(job_result& result);
  /// The stored result of a job served again.
  helpers::loop_pause offer_again(job_result& stored, std::chrono::seconds poll_delay);

  helpers::sleeper& pause_;
  helpers::http_helper client_;
  result_spool& spool_;
  const helpers::clock& clock_;
  helpers::in_progress_flag& admission_;
  helpers::random_source& random_;
  producer publisher_;
  // Monotonic seconds, and the passes' schedule; the consumer's thread only.
  std::optional<std::int64_t> next_redelivery_;
  helpers::cadence redelivery_;
  std::map<std::string, std::int64_t> last_offer_;  // by job id
};

}  // namespace services
