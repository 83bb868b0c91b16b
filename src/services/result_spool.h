#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helpers/clock.h"
#include "helpers/file_operations.h"
#include "services/job_result.h"
#include "services/lived_time.h"
#include "services/spool_index.h"
#include "services/state_paths.h"

namespace services {

class spooled_job;

/// The results the job server has not taken yet, and the job whose command
/// runs now, kept on disk, so that neither a stop of the agent, a crash, a
/// power cut, a full disk nor a server away for long loses a result or runs a
/// command twice.
///
/// The directory (0700, every file 0600) holds per job an entry named
/// "<sequence>.<born>.<job id>" (spool_names.h): "<entry>.result", its record
/// (spool_record.h: the command runs, it ended with a status, or the whole
/// result and what the server has accepted of it), and "<entry>.output", the
/// output as it will be sent ("<entry>.partial" while a compressed output is
/// written). "clock" carries the spool's age measure across reboots and
/// restarts, with the last synchronised wall-clock reading the time off is
/// counted from (see lived_time). Every state change is one atomic file
/// operation, flushed with its directory before the next step: a record is
/// replaced whole, an output renamed into place once flushed.
///
/// An index in memory (spool_index.h), read from the directory at start-up
/// (and again if anyone else changed the directory), knows every entry by its
/// job id in every state, those the disk refused included, for the life of the
/// process: a job with an entry is never run again. A record that cannot be
/// read for a passing reason is tried again at the next pass; one that cannot
/// be read or whose content is invalid is set aside as "<file>.damaged" with a
/// LOG_WARNING, and its job, known from the entry's name, is reported
/// "Ошибка" instead of being run again. At most 512 MiB (the running output,
/// damaged entries included) and 7 days of lived time are kept: the oldest
/// beyond either bound is dropped with a LOG_WARNING naming its job.
///
/// Thread-safe: the job's thread stores results, the consumer's delivers them.
class result_spool {
 public:
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{512} << 20;
  static constexpr std::int64_t kMaxAgeSeconds = 7 * 24 * 3600;

  explicit result_spool(state_paths paths = state_paths(), const helpers::clock& clock = helpers::system_clock(),
                        helpers::file_operations& files = helpers::real_file_operations());

  /// At start-up, before any job runs (spool_recovery.cpp): makes the
  /// directory private (0700, owned by the agent's user), removes what
  /// interrupted writes left, names entries of earlier versions anew, and
  /// completes what a stop cut short: a job whose command was running gets
  /// "Ошибка" with an output telling so; one whose command had ended keeps its
  /// status and the output stored so far, with a line saying why the rest is
  /// missing.
  void recover_interrupted();

  /// The job `job_id` is about to run its command: its entry, owned by the
  /// returned object until the result is delivered or kept (spooled_job.h).
  [[nodiscard]] spooled_job begin(const std::string& job_id, const std::string& device_id);

  /// Keeps the finished `result` until the server has all of it, under
  /// `result.entry` (named now when empty). False, after a LOG_WARNING, when
  /// the disk refused: the result is then kept in memory for the life of the
  /// process, offered by the redelivery passes like any other.
  [[nodiscard]] bool store(job_result& result);

  /// Records what the server has accepted of `result`, and removes the result
  /// once the server has all of it. Does nothing for a result not kept.
  void record_progress(const job_result& result);

  /// Removes what `result` keeps, on disk and in memory. A file the disk does
  /// not let go keeps the entry known (LOG_WARNING); the next pass tries again.
  void discard(const job_result& result);

  /// The stored results, oldest first, the bounds applied first.
  [[nodiscard]] std::vector<job_result> pending();

  /// What the spool has of the job `job_id`.
  enum class job_presence {
    none,     ///< nothing: the job may run
    stored,   ///< its result, returned by find()
    storing,  ///< its command runs or its result is being stored
    damaged,  ///< its record was found damaged and set aside
  };
  [[nodiscard]] job_presence presence(const std::string& job_id);

  /// The stored result of the job `job_id`, if there is one.
  [[nodiscard]] std::optional<job_result> find(const std::string& job_id);

  /// The bytes a running output may take: what the bound leaves, less a margin.
  [[nodiscard]] std::uint64_t output_budget();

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
  friend class spooled_job;

  // A job's life, for spooled_job: the entry of a command that starts, with
  // its running record (kept in memory when the disk refuses); the command's
  // end, on disk before anything else happens to its output; why its output
  // was cut, so that a restart still says so; the result; where a compressed
  // output goes while written.
  std::string start_entry(const std::string& job_id, const std::string& device_id);
  void record_end(const std::string& name, const job_result& result);
  void record_cut(const std::string& name, const std::string& why);
  bool store_finished(job_result& result);
  [[nodiscard]] std::string partial_file(const std::string& name) const;

  // Recovery (spool_recovery.cpp).
  void make_private();
  void remove_leftovers(bool temporaries_only);
  void rename_earlier_entries();
  void report_interrupted(const std::string& name);
  void recover_output(const std::string& name);
  void recover_legacy_running_file();

  // The directory and the index.
  void ensure_loaded();
  void load_directory();
  bool ensure_directory();
  void remember_directory();
  std::string path_of(const std::string& name) const { return directory_ + "/" + name; }
  std::string new_entry(const std::string& job_id);
  bool load_record(const std::string& name);
  void set_damaged(const std::string& name, const std::string& job_id, const char* reason);
  void report_damaged(const std::string& name, const std::string& job_id, const char* reason, std::int64_t born);
  void report_unreported_damage();
  bool write_output(job_result& result);
  bool write_record(const spool::record& value);
  helpers::io_result write_unfinished(const spool::entry& known);
  bool store_locked(job_result& result);
  void keep_in_memory(job_result result, std::int64_t born);
  bool remove(const std::string& name);
  void apply_bounds();
  void save_clock(bool always);

  state_paths paths_;
  std::string directory_;
  const helpers::clock& clock_;
  helpers::file_operations& files_;
  std::mutex mutex_;  // guards everything below
  lived_time lived_;
  bool read_only_ = false;  // inspect(): nothing is changed
  bool loaded_ = false;
  bool lived_started_ = false;
  std::string directory_identity_;  // what the directory looked like after our last change
  spool::index index_;
  std::optional<std::int64_t> bounds_checked_at_;  // lived seconds
  std::set<std::string> unreadable_;               // records to read again at the next pass
  std::set<std::string> undeleted_;                // entries to remove again at the next pass
  std::uint64_t next_sequence_ = 1;
  std::int64_t clock_saved_at_ = -1;  // monotonic seconds
};

/// The spool of the agent, under "/". Any thread.
result_spool& agent_spool();

}  // namespace services
