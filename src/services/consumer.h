#pragma once

#include <chrono>
#include <string>

#include "events/event.h"
#include "helpers/clock.h"
#include "helpers/http_helper.h"
#include "helpers/service_loop.h"
#include "helpers/sleeper.h"
#include "models/job.h"
#include "services/result_spool.h"

namespace services {

/// Polls the job server for this device's jobs and raises its job event for
/// each one, waiting until the handlers are done before it polls again, so
/// jobs run one after another. Runs on its own service thread.
class consumer : public events::event<models::job const> {
 public:
  explicit consumer(helpers::sleeper& pause = helpers::real_sleeper(),
                    helpers::http_helper client = helpers::http_helper({.max_body_bytes = helpers::kJobAnswerLimit}),
                    result_spool& spool = agent_spool(), const helpers::clock& clock = helpers::system_clock())
      : pause_(pause), client_(client), spool_(spool), clock_(clock) {}

  /// The job-poll URL of this device; waits, a minute at a time, until the
  /// device has an identifier. Empty when the agent is stopping meanwhile.
  std::string get_url();

  /// The poll loop; returns only when the agent is stopping. A pass that
  /// throws is logged and the loop goes on after the poll delay.
  void start();

  /// One poll with the given authorization header line. First, when due (at
  /// the first poll, then every 10 minutes), a redelivery pass offers the
  /// server once each report the spooled results still owe it, oldest first.
  /// Then it fetches, dispatches a job and waits for it (what the job's
  /// handler throws is logged); a job whose result is still in the spool is
  /// not run again: that result is offered instead. Returns the pause before
  /// the next poll: 10 seconds after a job, `poll_delay` otherwise; finished
  /// when the agent stopped while it waited for the device identifier.
  helpers::loop_pause poll_once(const std::string& authorization, std::chrono::seconds poll_delay);

 private:
  void redeliver_if_due();
  /// Offers the server once what `result` still owes it; true when it has all.
  bool deliver(job_result& result);

  helpers::sleeper& pause_;
  helpers::http_helper client_;
  result_spool& spool_;
  const helpers::clock& clock_;
  std::int64_t next_redelivery_ = 0;  // clock seconds; the consumer's thread only
};

}  // namespace services
