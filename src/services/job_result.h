#pragma once

#include <cstdint>
#include <string>

#include "models/job_status.h"

namespace services {

/// How a job's output is published.
enum class output_form {
  plain,       ///< up to the part size: one message of text
  compressed,  ///< a zlib stream of the whole output: Base64, in parts beyond the part size
  lost,        ///< the output could not be compressed: no output message is sent
};

/// A finished job as the job server is to receive it: its final status and its
/// output, kept as they will be sent, and how much of it the server has
/// accepted. A plain value; the spool keeps it on disk until the server has all.
struct job_result {
  std::string job_id{};
  std::string device_id{};
  models::job_state status = models::job_state::failed;  // the final status
  std::int64_t finished = 0;         // when the command ended, wall-clock seconds since the epoch
  output_form form = output_form::plain;
  std::uint64_t output_size = 0;     // bytes the command printed
  std::string data_file{};           // the file holding the text or the stream (its start), if any
  std::string data{};                // what of them is in memory: all, or what follows the file
  std::uint64_t data_size = 0;       // bytes of the text or the stream, file and memory
  bool status_accepted = false;      // the final status was accepted
  std::uint64_t parts_accepted = 0;  // output messages accepted, in order
  std::string entry{};               // its name in the spool; empty while kept in memory only
};

/// The output messages `result` takes: one for plain text, none when lost,
/// for a compressed stream one per part of its Base64 text.
[[nodiscard]] std::uint64_t output_messages(const job_result& result);

/// Whether the server has accepted everything of `result`.
[[nodiscard]] bool fully_accepted(const job_result& result);

}  // namespace services
