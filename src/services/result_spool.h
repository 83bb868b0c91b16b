#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helpers/clock.h"
#include "helpers/file_operations.h"
#include "services/job_result.h"
#include "services/lived_time.h"
#include "services/state_paths.h"

namespace services {

/// The results the job server has not taken yet, and the job whose command
/// runs now, kept on disk, so that neither a stop of the agent, a crash, a
/// full disk nor a server away for long loses a result or runs a command twice.
///
/// The directory (0700, every file 0600) holds per job an entry named
/// "<sequence>.<born>.<job id>": "<entry>.result", a small record of the
/// result and of what the server has accepted, and "<entry>.output", the
/// output as it will be sent ("<entry>.partial" while a compressed output is
/// written). "running" names the entry whose command runs; "clock" carries the
/// spool's age measure across reboots and restarts, with the last synchronised
/// wall-clock reading the time off is counted from (see lived_time). Every state change is
/// one atomic file operation: a record is replaced whole, an output is renamed
/// into place once flushed, and the record of a command's end is on disk as
/// soon as the command ends, before its output is finished.
///
/// The spool keeps an index of its entries in memory, read from the directory
/// at start-up (and again if anyone else changed the directory), so storing,
/// accepting and finding cost the same with 5 results or 5000. Progress the
/// disk refused is kept there for the life of the process. A record that
/// cannot be read for a passing reason is tried again at the next pass; one
/// whose content is invalid is set aside as "<file>.damaged" with a
/// LOG_WARNING, and its job, known from the entry's name, is reported "Ошибка"
/// instead of being run again. At most 512 MiB (the running output, damaged
/// entries included) and 7 days of lived time are kept: the oldest beyond
/// either bound is dropped with a LOG_WARNING naming its job.
///
/// Thread-safe: the job's thread stores results, the consumer's delivers them.
class result_spool {
 public:
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{512} << 20;
  static constexpr std::int64_t kMaxAgeSeconds = 7 * 24 * 3600;

  explicit result_spool(state_paths paths = state_paths(), const helpers::clock& clock = helpers::system_clock(),
                        helpers::file_operations& files = helpers::real_file_operations())
      : paths_(std::move(paths)), directory_(paths_.spool_directory()), clock_(clock), files_(files), lived_(clock) {}

  /// At start-up, before any job runs: makes the directory private (0700,
  /// owned by the agent's user), removes what interrupted writes left, and
  /// completes what a stop cut short: a job whose command was running without
  /// a stored end gets "Ошибка" with an output telling so; a stored end whose
  /// output was not finished keeps the output written so far, with a line
  /// saying the rest was cut by a stop.
  void recover_interrupted();

  /// The command of the job starts: names its entry and notes it in "running"
  /// (best effort, logged). The entry; empty when the spool cannot be used.
  [[nodiscard]] std::string command_started(const std::string& job_id, const std::string& device_id);
  /// Notes that no command runs any more.
  void command_ended();
  /// The file a compressed output of `entry` is written into; empty without an entry.
  [[nodiscard]] std::string output_file(const std::string& entry) const;
  /// The bytes a running output may take: what the bound leaves, less a margin.
  [[nodiscard]] std::uint64_t output_budget();
  /// How the spool's files are changed; the running output's file too.
  [[nodiscard]] helpers::file_operations& files() const { return files_; }

  /// Keeps `result` until the server has all of it, under `result.entry`
  /// (named now when empty) and ends "running". With `output_follows` only the
  /// record (the command's end) is written: the compressed output in the
  /// entry's output file is still being finished, and store_output() follows.
  /// False, after a LOG_WARNING, when the spool cannot be written: the result
  /// then lives in memory only, as long as the job's own attempts last.
  [[nodiscard]] bool store(job_result& result, bool output_follows = false);
  /// The finished compressed output of a result stored with `output_follows`.
  [[nodiscard]] bool store_output(job_result& result);

  /// Records what the server has accepted of `result`, and removes the result
  /// once the server has all of it. Does nothing for a result not stored.
  void record_progress(const job_result& result);

  /// Removes what `result` keeps on disk, whether stored or not.
  void discard(const job_result& result);

  /// The stored results, oldest first, the bounds applied first.
  [[nodiscard]] std::vector<job_result> pending();

  /// The stored result of the job `job_id`, if there is one.
  [[nodiscard]] std::optional<job_result> find(const std::string& job_id);

  /// What the spool holds, for the status line and the self-check.
  struct summary {
    std::size_t results = 0;
    std::int64_t oldest_age = 0;  // seconds lived by the oldest result
    std::uint64_t bytes = 0;      // results and damaged entries
    std::size_t damaged = 0;      // entries set aside
  };
  [[nodiscard]] summary describe();

  /// What the spool under `paths` holds, read without changing anything (a
  /// damaged record is counted, not set aside): for the self-check.
  [[nodiscard]] static summary inspect(const state_paths& paths, const helpers::clock& clock);

 private:
  enum class entry_kind { ready, output_pending, damaged };
  struct spool_entry {
    job_result result{};
    std::int64_t born = 0;
    std::uint64_t bytes = 0;
    entry_kind kind = entry_kind::ready;
  };

  void ensure_loaded();
  void load_directory();
  bool ensure_directory();
  void remember_directory();
  std::string path_of(const std::string& name) const { return directory_ + "/" + name; }
  std::string new_entry(const std::string& job_id);
  bool load_record(const std::string& name);
  void set_damaged(const std::string& name, const std::string& job_id, const char* reason);
  void recover_output(const std::string& name);
  void report_interrupted(const std::string& record);
  bool write_output(job_result& result);
  bool write_record(const job_result& result);
  void remove(const std::string& name);
  void apply_bounds();
  void save_clock(bool always);
  /// Sets the entry `name`, keeping the job index and the byte count.
  void put(const std::string& name, spool_entry value);
  void forget(const std::string& name);

  state_paths paths_;
  std::string directory_;
  const helpers::clock& clock_;
  helpers::file_operations& files_;
  std::mutex mutex_;  // guards everything below
  lived_time lived_;
  bool read_only_ = false;  // inspect(): nothing is changed
  bool loaded_ = false;
  bool lived_started_ = false;
  std::string directory_identity_;       // what the directory looked like after our last change
  std::map<std::string, spool_entry> entries_;  // by name: sequence order
  std::map<std::string, std::string> by_job_;  // job id -> name of its result
  std::uint64_t total_bytes_ = 0;              // of every entry
  std::optional<std::int64_t> bounds_checked_at_;  // lived seconds
  std::set<std::string> unreadable_;      // records to read again at the next pass
  std::uint64_t next_sequence_ = 1;
  std::int64_t clock_saved_at_ = -1;  // monotonic seconds
};

/// The spool of the agent, under "/". Any thread.
result_spool& agent_spool();

}  // namespace services
