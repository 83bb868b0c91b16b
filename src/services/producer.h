#pragma once

#include <string>

#include "helpers/http_helper.h"
#include "helpers/sleeper.h"
#include "models/job_status.h"

namespace services {

/// Publishes a job's statuses and console output to the job server, repeating
/// a failed publication up to 5 times, one minute apart. Used by the job's
/// thread only; each call blocks until the server accepted or attempts ran out.
class producer {
 public:
  explicit producer(helpers::sleeper& pause = helpers::real_sleeper(), helpers::http_helper client = {})
      : pause_(pause), client_(client) {}

  /// Publishes one status; true when the server finally answered 200.
  bool send_staus(models::job_status status);

  /// Publishes a job's output: as text when it is 5000000 bytes or less (line
  /// breaks and double quotes replaced), otherwise zlib-compressed and Base64
  /// encoded, in parts of 5000000 bytes when still larger. `status` takes no
  /// part in the message. False only when compression failed (nothing is sent
  /// then); true whatever the server answered. `output` is consumed: large
  /// output is released as soon as its compressed form exists.
  bool send_output(std::string job_id, std::string device_id, std::string status, std::string output);

  /// POSTs `body` to `url` with the job server's credential until it answers
  /// 200, 5 repeated attempts failed or the pause before one answers that the
  /// agent is stopping; true when the last answer was 200.
  bool send_request(const std::string& url, const std::string& body);

 private:
  helpers::sleeper& pause_;
  helpers::http_helper client_;
};

}  // namespace services
