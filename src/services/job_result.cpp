/*
 * Counts the output messages a job result needs, and from that count judges whether the server has
 * accepted all of it.
 */
#include "services/job_result.h"

#include "models/server_settings.h"

namespace services {

std::uint64_t output_messages(const job_result& result) {
  switch (result.form) {
    case output_form::plain: return 1;
    case output_form::lost: return 0;
    case output_form::compressed: break;
  }
  // Base64 length of data_size bytes: 10 bytes give (12 / 3) * 4 = 16 characters.
  const std::uint64_t base64_size = (result.data_size + 2) / 3 * 4;
  const auto part = static_cast<std::uint64_t>(models::kOutputPartSize);
  return base64_size <= part ? 1 : (base64_size + part - 1) / part;
}

bool fully_accepted(const job_result& result) {
  return result.status_accepted && result.parts_accepted >= output_messages(result);
}

}  // namespace services
