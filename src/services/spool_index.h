#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/job_result.h"
#include "services/spool_record.h"

namespace services::spool {

/// Where an entry is in its life.
enum class entry_state {
  running,  ///< its command runs, or ran when the agent stopped
  ended,    ///< the command ended; the output is being stored
  stored,   ///< a whole result, on disk or, where the disk refused, in memory
  damaged,  ///< files set aside; counted until they age out
};

/// What the spool knows of one entry.
struct entry {
  entry_state state = entry_state::stored;
  job_result result{};       // for a damaged entry, only `entry` names its files
  std::int64_t born = 0;     // lived seconds
  std::uint64_t bytes = 0;   // what its files take on disk
  bool on_disk = true;       // false: the disk refused, memory has it for the life of the process
  std::int64_t started = 0;  // wall-clock seconds its command started (running, ended)
  std::string cut{};         // why its output was cut, while not stored
};

/// The spool's entries in memory, by name (so in sequence order) and by job:
/// every entry whose job is known, in any state, is found by its job id.
/// Finding, adding and removing cost the same with 5 entries or 5000. Not
/// thread-safe: the spool's mutex guards it.
class index {
 public:
  /// Sets the entry `name`.
  void put(const std::string& name, entry value);
  void forget(const std::string& name);
  void clear();

  [[nodiscard]] entry* find(const std::string& name);
  /// The name of the entry of `job_id`, in any state; empty when none.
  [[nodiscard]] std::string name_of_job(const std::string& job_id) const;
  /// The bytes every entry takes.
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

  /// The entries to drop, oldest first, until no stored or damaged entry is
  /// older than `max_age` and all take at most `max_bytes`; entries of a
  /// running command are never chosen.
  [[nodiscard]] std::vector<std::string> beyond_bounds(std::int64_t now, std::uint64_t max_bytes,
                                                       std::int64_t max_age) const;

  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

 private:
  std::map<std::string, entry> entries_;
  std::map<std::string, std::string> by_job_;  // job id -> name
  std::uint64_t bytes_ = 0;
};

}  // namespace services::spool
