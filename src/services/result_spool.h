#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helpers/clock.h"
#include "services/job_result.h"
#include "services/state_paths.h"

namespace services {

/// The results the job server has not taken yet, and the job whose command
/// runs now, kept on disk, so that neither a stop of the agent, a crash nor a
/// server away for long loses a result or runs a command twice.
///
/// The directory (0700) holds "running" while a command runs (its job), and per
/// result "<name>.result", a small record of the result and of what the server
/// has accepted, rewritten as reports are accepted, with "<name>.output", the
/// output as it will be sent. Every file is written atomically and the record
/// last, so a crash leaves a result whole or absent. A damaged result is moved
/// aside ("<name>.result.damaged") with a LOG_WARNING and never stops the
/// others. The spool keeps at most 512 MiB and results of at most 7 days: the
/// oldest beyond either bound is dropped with a LOG_WARNING naming its job.
///
/// Thread-safe: the job's thread stores results, the consumer's delivers them.
class result_spool {
 public:
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{512} << 20;
  static constexpr std::int64_t kMaxAgeSeconds = 7 * 24 * 3600;

  explicit result_spool(state_paths paths = state_paths(), const helpers::clock& clock = helpers::system_clock())
      : directory_(paths.spool_directory()), clock_(clock) {}

  /// A new file in the spool for a job's compressed output; empty when the
  /// spool directory cannot be made.
  [[nodiscard]] std::string new_output_file();

  /// Notes that the command of the job runs now; best effort.
  void command_started(const std::string& job_id, const std::string& device_id);
  /// Notes that no command runs any more.
  void command_ended();

  /// Keeps `result` until the server has all of it: its output, then its
  /// record, flushed to disk; `result.entry` then names it. False, after a
  /// LOG_WARNING, when the spool cannot be written: the result then lives in
  /// memory only, as long as the job's own attempts last.
  [[nodiscard]] bool store(job_result& result);

  /// Records what the server has accepted of `result`, and removes the result
  /// once the server has all of it. Does nothing for a result not stored.
  void record_progress(const job_result& result);

  /// Removes what `result` keeps on disk, whether stored or not.
  void discard(const job_result& result);

  /// The stored results, oldest first. Damaged ones are moved aside, and the
  /// bounds are applied first.
  [[nodiscard]] std::vector<job_result> pending();

  /// The stored result of the job `job_id`, if there is one.
  [[nodiscard]] std::optional<job_result> find(const std::string& job_id);

  /// At start-up, before any job runs: a job whose command was running when
  /// the agent last stopped gets its result, "Ошибка" with an output telling
  /// so, unless it has one; files of commands cut short are removed.
  void recover_interrupted();

 private:
  bool ensure_directory();
  std::string path_of(const std::string& name) const { return directory_ + "/" + name; }
  std::optional<job_result> load(const std::string& name);
  void move_aside(const std::string& name, const char* reason);
  void remove(const std::string& name);
  bool write_record(const job_result& result);
  std::vector<job_result> load_all();

  std::string directory_;
  const helpers::clock& clock_;
  std::mutex mutex_;  // one change of the directory at a time
};

/// The spool of the agent, under "/". Any thread.
result_spool& agent_spool();

}  // namespace services
