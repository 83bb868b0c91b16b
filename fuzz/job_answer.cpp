// The job server's answer to a poll (models/job.h).
#include <string>

#include "fuzz_support.h"
#include "json_oracle.h"
#include "models/job.h"
#include "models/json_reader.h"
#include "models/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::text_of(data, size));
  models::job read;
  // An empty optional means success, and a set one holds the reader's failure. The record read is
  // compared only after a success.
  const auto failure = models::from_json(body, read);
  fuzz::require(!failure || !failure->message.empty(), "a failure without a message");

  if (const auto object = fuzz::strict_object(body)) {
    std::string job_id;
    std::string command;
    const fuzz::member id_state = fuzz::expected_member(*object, "JobId", job_id);
    const fuzz::member body_state = fuzz::expected_member(*object, "Body", command);
    // For a string, expected_member reports a missing or null member as absent and leaves the
    // local empty. So only a member that is present but not a string counts as refused.
    const bool refused = id_state == fuzz::member::refused || body_state == fuzz::member::refused;
    fuzz::require(failure.has_value() == refused, "the reader and the strict parser disagree", body);
    if (!refused) {
      // An absent JobId leaves job_id empty here, so this also requires the reader to leave an
      // absent member empty.
      fuzz::require(read.job_id == job_id, "JobId differs from the strict parser's", read.job_id, job_id);
      fuzz::require(read.body == command, "Body differs from the strict parser's", read.body, command);
    }
  }
  // A failed read has nothing to write back.
  if (failure) return 0;

  // What was read survives the way back: written as the job server's records
  // are, then read again.
  const std::string written =
      models::json_object_writer(models::solidus::escaped).string("JobId", read.job_id).string("Body", read.body).finish();
  models::job again;
  // from_json must return no failure on the writer's own text.
  fuzz::require(!models::from_json(written, again), "a written job does not read back", written);
  fuzz::require(again.job_id == read.job_id, "JobId changed on the way back", again.job_id, read.job_id);
  fuzz::require(again.body == read.body, "Body changed on the way back", again.body, read.body);
  return 0;
}
