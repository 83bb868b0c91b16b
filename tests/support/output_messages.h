#pragma once

#include <string>
#include <vector>

namespace testing_support {

/// The messages a job's whole console output takes as the job server receives
/// them, built the plain way, independently of the agent's streaming: up to a
/// part's size, the transport text in one message; beyond it, the whole output
/// compressed at once, Base64 encoded and cut into parts. Throws when zlib fails.
std::vector<std::string> output_messages(const std::string& job_id, const std::string& device_id,
                                         const std::string& output);

}  // namespace testing_support
