#include "models/job.h"

#include "models/json_reader.h"

namespace models {

std::optional<parse_failure> from_json(const std::string& body, job& out) {
  out = job{};
  return read_object(body, {{"JobId", out.job_id}, {"Body", out.body}});
}

}  // namespace models
