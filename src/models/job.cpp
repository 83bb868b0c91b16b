#include "models/job.h"

#include "models/json_reader.h"

std::optional<models::parse_failure> from_json(const std::string& body, job& out) {
  out = job{};
  return models::read_object(body, {{"JobId", out.job_id}, {"Body", out.body}});
}
