#pragma once

#include <string>
#include <string_view>

#include "services/executor.h"
#include "services/job_result.h"
#include "services/output_collector.h"

namespace services {

class result_spool;

/// One job's result, from the start of its command until the server has it or
/// the spool keeps it: the only owner of the job's entry and of its output.
/// Made by result_spool::begin(), which records that the command runs.
///
/// The order of its steps is what a crash or a power cut relies on: the
/// command's end (its status) is on disk the moment the executor sees the
/// command end, before the rest of its output is read, compressed or written;
/// then the output; then the whole result. Used by the job's thread.
class spooled_job final : public output_sink {
 public:
  spooled_job(const spooled_job&) = delete;
  spooled_job& operator=(const spooled_job&) = delete;
  /// A job given up before finish() (an exception) is finished as failed, so
  /// that its entry never stays "running" for the life of the process.
  ~spooled_job() override;

  /// The command's output, as it arrives.
  void append(std::string_view bytes) override { output_.append(bytes); }
  /// The command ended with the wait status `code`: its status goes to disk at once.
  void command_ended(int code) override;

  /// Ends the job with the wait status `code` (the end recorded, if the
  /// executor did not report it), finishes its output (a timed-out command's
  /// becomes the time-out text) and stores the result: on disk, or in memory
  /// where the disk refuses (LOG_WARNING). The result, for delivery.
  [[nodiscard]] job_result& finish(int code);

  /// After the job's own attempts: a result the server has all of leaves the
  /// spool; any other stays for the redelivery passes, and the log says so.
  void settle();

 private:
  friend class result_spool;
  spooled_job(result_spool& spool, const std::string& job_id, const std::string& device_id);

  result_spool& spool_;
  job_result result_;
  output_collector output_;
  bool ended_ = false;
  bool finished_ = false;
};

/// The status a command's wait status gives: 0 done, the time limit's status
/// timed out, anything else failed.
[[nodiscard]] models::job_state final_state(int code);

}  // namespace services
