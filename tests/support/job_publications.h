#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dev_server.h"

namespace testing_support {

/// What the job server accepted (answered 200) of one job, read from the
/// requests it received, which may span several lives of the agent and
/// several servers' records.
struct job_publications {
  /// The "Status" of each accepted status message, in order.
  std::vector<std::string> statuses;
  /// Each accepted output message (whose "JobId", the agent's first member,
  /// is the job's), in order; one accepted again right after itself counts
  /// once (the agent stopped between the answer and its record).
  std::vector<std::string> outputs;
};

job_publications accepted_publications(const std::vector<devserver::request_ptr>& received, const std::string& job_id);

/// The console output `outputs` make up, as the server shows it: the first
/// whole one (a plain message with its line breaks restored, a compressed
/// one, or a run of parts up to "LastPart"); nullopt when none is whole.
/// Throws std::runtime_error when its Base64 text or zlib stream is corrupt.
std::optional<std::string> console_text(const std::vector<std::string>& outputs);

/// The messages told apart by their text's length and flags, for a failure message.
std::string described_outputs(const std::vector<std::string>& outputs);

}  // namespace testing_support
