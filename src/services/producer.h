#pragma once

#include <string>

#include "helpers/cadence.h"
#include "helpers/http_helper.h"
#include "helpers/sleeper.h"
#include "models/job_status.h"
#include "services/job_result.h"
#include "services/result_spool.h"

namespace services {

/// Minutes between redelivery passes over the results the server has not taken.
inline constexpr int kRedeliveryMinutes = 10;

/// Publishes a job's statuses and console output to the job server, repeating
/// a failed publication up to 5 times, one minute apart. Used by one thread at
/// a time (the job's, or the consumer's for a redelivery); each call blocks
/// until the server accepted or the attempts ran out. What the server accepts
/// of a stored result is recorded in the spool as it is accepted.
class producer {
 public:
  explicit producer(helpers::sleeper& pause = helpers::real_sleeper(), helpers::http_helper client = {},
                    result_spool& spool = agent_spool(), helpers::random_source& random = helpers::system_random())
      : pause_(pause), client_(client), spool_(spool), random_(random) {}

  /// How often a report is offered: the job's own attempts (1 + 5, a minute
  /// apart, ended early when the pause answers that the agent is stopping), or
  /// once, in a redelivery pass.
  enum class attempts { with_retries, once };

  /// Publishes one status; true when the server finally answered 200.
  bool send_staus(models::job_status status);

  /// Publishes a job's output: as text when it is 5000000 bytes or less (line
  /// breaks and double quotes replaced), otherwise zlib-compressed and Base64
  /// encoded, in parts of 5000000 bytes when still larger; a part is sent only
  /// once every earlier part was accepted. `status` takes no part in the
  /// message. False only when compression failed (nothing is sent then); true
  /// whatever the server answered.
  bool send_output(std::string job_id, std::string device_id, std::string status, std::string output);

  /// POSTs `body` to `url` with the job server's credential until it answers
  /// 200, 5 repeated attempts failed or the pause before one answers that the
  /// agent is stopping; true when the last answer was 200. Each failed attempt
  /// but the last is logged with its code and reason. The pause is the minute
  /// ±10 % (helpers::cadence_wait).
  bool send_request(const std::string& url, const std::string& body);

  /// Delivers what the server does not have of `result`: its final status,
  /// then its output messages in order from the first it lacks, stopping at
  /// the first it does not accept (a part is never sent past a refused one).
  /// Each acceptance is recorded in `result` and in the spool at once. True
  /// when the server has it all. With the job's own attempts the start of the
  /// output is logged at LOG_INFO, and a large output not yet begun with its size.
  bool deliver(job_result& result, attempts how);

 private:
  bool send(const std::string& url, const std::string& body, attempts how);
  bool publish_status(job_result& result, attempts how);
  bool publish_output(job_result& result, attempts how);

  helpers::sleeper& pause_;
  helpers::http_helper client_;
  result_spool& spool_;
  helpers::random_source& random_;
};

}  // namespace services
