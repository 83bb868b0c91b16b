/*
 * Keeps the spool's entries in two maps, by name and from job id to name, with a running byte
 * total. put always forgets the old entry of that name first, so the total and the job map stay
 * consistent. forget drops a job mapping only while it still points at that name. beyond_bounds
 * reads both without changing them.
 */
#include "services/spool_index.h"

#include <algorithm>

namespace services::spool {

void index::put(const std::string& name, entry value) {
  // Forgetting first keeps bytes_ from counting a replaced entry twice: replacing 100 bytes with
  // 150 raises the total by 50.
  forget(name);
  bytes_ += value.bytes;
  // A later entry of the same job takes over the mapping.
  if (!value.result.job_id.empty()) by_job_[value.result.job_id] = name;
  entries_.insert_or_assign(name, std::move(value));
}

void index::forget(const std::string& name) {
  const auto known = entries_.find(name);
  if (known == entries_.end()) return;
  bytes_ -= known->second.bytes;
  const auto indexed = by_job_.find(known->second.result.job_id);
  // If another entry has since claimed this job id, its mapping stays.
  if (indexed != by_job_.end() && indexed->second == name) by_job_.erase(indexed);
  entries_.erase(known);
}

void index::clear() {
  entries_.clear();
  by_job_.clear();
  bytes_ = 0;
}

entry* index::find(const std::string& name) {
  const auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

std::string index::name_of_job(const std::string& job_id) const {
  const auto indexed = by_job_.find(job_id);
  return indexed == by_job_.end() ? std::string() : indexed->second;
}

std::vector<std::string> index::beyond_bounds(std::int64_t now, std::uint64_t max_bytes, std::int64_t max_age) const {
  std::vector<std::pair<std::int64_t, std::string>> by_age;
  for (const auto& [name, known] : entries_) {
    if (known.state == entry_state::stored || known.state == entry_state::damaged)
      by_age.emplace_back(known.born, name);
  }
  // Pairs sort by born, then by name, whose zero-padded sequence breaks ties.
  std::sort(by_age.begin(), by_age.end());
  std::vector<std::string> dropped;
  std::uint64_t total = bytes_;
  for (const auto& [born, name] : by_age) {
    // The total includes running entries, which count but are never chosen. With 600 MiB against
    // 512 and an oldest entry of 100 MiB, only that entry goes (500 left).
    if (now - born <= max_age && total <= max_bytes) break;
    total -= entries_.at(name).bytes;
    dropped.push_back(name);
  }
  return dropped;
}

}  // namespace services::spool
