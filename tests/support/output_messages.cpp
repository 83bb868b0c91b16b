/*
 * Builds the JSON messages the server should receive for a job's whole output, to compare with
 * what the agent sent. Short output goes as one plain message with line breaks and quotes turned
 * into transport text; longer output is compressed in one go, Base64 encoded and cut into parts.
 */
#include "output_messages.h"

#include <stdexcept>
#include <string_view>

#include "helpers/base64.h"
#include "helpers/string_helper.h"
#include "models/job_output.h"

namespace testing_support {

std::vector<std::string> output_messages(const std::string& job_id, const std::string& device_id,
                                         const std::string& output) {
  // 5,000,000 characters: at most that much plain output per message, and at most that much
  // encoded text per part.
  constexpr std::size_t kPart = 5000000;
  using helpers::string_helper;
  // Exactly 5,000,000 bytes still goes as one plain message.
  if (output.size() <= kPart) {
    std::string text = output;
    string_helper::replace_all(text, "\n", "chr_10");
    string_helper::replace_all(text, "\r", "chr_13");
    string_helper::replace_all(text, "\"", "'");
    return {models::to_json(models::job_output{job_id, device_id, text, false, false, false})};
  }
  std::string compressed;
  // Level 9 compression of the whole output in a single call.
  if (string_helper::compress_string(output, compressed, 9) != 0) throw std::runtime_error("zlib failed");
  const std::string encoded = helpers::base64_encode(compressed, false);
  // Encoded text that fits in one part gives one compressed message with neither Partial nor
  // LastPart set.
  models::job_output message{job_id, device_id, {}, true, encoded.size() > kPart, false};
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < encoded.size(); at += kPart) {
    message.output = encoded.substr(at, kPart);
    // Example: 12,000,000 encoded characters give parts of 5,000,000, 5,000,000 and 2,000,000, and
    // only the third is flagged last.
    message.last_part = message.partial && at + kPart >= encoded.size();
    messages.push_back(models::to_json(message));
  }
  return messages;
}

}  // namespace testing_support
