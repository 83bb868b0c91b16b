#include "services/result_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "services/environment_service.h"
#include "services/spool_names.h"
#include "services/spooled_job.h"

namespace services {

using spool::entry;
using spool::entry_state;

namespace {

constexpr const char* kClock = "clock";
// Index keys of the files set aside, sorted after every entry name.
constexpr const char* kAsidePrefix = "~";
// What a running output must leave of the bound: the chunk and the note that
// may follow the write that finds the budget reached.
constexpr std::uint64_t kOutputMargin = std::uint64_t{4} << 20;
// The clock file is rewritten at most this often (monotonic seconds) when
// nothing else is written.
constexpr std::int64_t kClockSaveInterval = 300;
// Outputs may hold secrets; temporaries a crash left are cleared at start-up
// (recover_interrupted), not looked for at every write.
constexpr helpers::replace_options kSpoolFile{.mode = helpers::file_mode::agent_private,
                                              .remove_stale_temporaries = false};

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool passing_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR; }

std::int64_t born_of(const std::string& name, std::int64_t otherwise) {
  const auto parsed = spool::parse_entry_name(name);
  return parsed && parsed->born ? *parsed->born : otherwise;
}

}  // namespace

result_spool::result_spool(state_paths paths, const helpers::clock& clock, helpers::file_operations& files)
    : paths_(std::move(paths)), directory_(paths_.spool_directory()), clock_(clock), files_(files), lived_(clock) {}

// --- the directory -----------------------------------------------------------

bool result_spool::ensure_directory() {
  const helpers::io_result made = files_.make_directory(directory_, 0700);
  if (made.error == EEXIST) return true;
  // A new directory is there for good only once its parent is flushed: a
  // power cut would otherwise take it with everything in it.
  if (made.ok()) {
    (void)files_.sync_directory(helpers::directory_of(directory_));
    return true;
  }
  helpers::log(LOG_WARNING, "[result_spool]: Не удалось создать каталог [%s]: %s", directory_.c_str(),
               helpers::error_text(made.error).c_str());
  return false;
}

// The directory as we left it: another hand that changes it (a technician, a
// test) makes the index be read again.
void result_spool::remember_directory() {
  struct stat status {};
  directory_identity_ = ::stat(directory_.c_str(), &status) != 0
                            ? std::string()
                            : std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                                  std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

void result_spool::ensure_loaded() {
  const std::string seen = directory_identity_;
  remember_directory();
  if (loaded_ && seen == directory_identity_) return;
  load_directory();
}

// The index, from the records. What only memory holds (the disk refused it)
// outlives a reload, and so does progress the disk refused.
void result_spool::load_directory() {
  spool::index known;
  std::swap(known, index_);
  bounds_checked_at_.reset();
  unreadable_.clear();
  std::vector<std::string> records;
  std::vector<std::pair<std::string, std::string>> damaged;  // entry, file
  std::int64_t latest_born = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename();
    const auto parsed = spool::parse_file_name(file);
    if (!parsed) continue;
    const auto name = spool::parse_entry_name(parsed->entry);
    next_sequence_ = std::max(next_sequence_, name->sequence + 1);
    latest_born = std::max(latest_born, name->born.value_or(0));
    if (parsed->damaged) {
      damaged.emplace_back(parsed->entry, file);
    } else if (parsed->suffix == spool::kRecordSuffix) {
      records.push_back(parsed->entry);
    }
  }
  // A directory that cannot be listed now (no descriptor left) is listed
  // again at the next pass; a missing one is empty.
  loaded_ = !error || error == std::errc::no_such_file_or_directory;
  if (!lived_started_) {
    lived_started_ = true;
    std::string saved;
    (void)helpers::read_whole_file(path_of(kClock).c_str(), saved);
    lived_.start(saved, latest_born);
  }

  for (const auto& [name, file] : damaged) {
    entry* counted = index_.find(kAsidePrefix + name);
    const auto parsed = spool::parse_entry_name(name);
    entry aside = counted != nullptr ? *counted
                                     : entry{.state = entry_state::damaged,
                                             .result = {.job_id = parsed->job_id, .entry = name},
                                             .born = parsed->born.value_or(lived_.now())};
    aside.bytes += regular_file_size(path_of(file)).value_or(0);
    index_.put(kAsidePrefix + name, std::move(aside));
  }
  for (const auto& name : records) {
    if (!load_record(name)) unreadable_.insert(name);
  }
  for (const auto& [name, before] : known) {
    entry* now = index_.find(name);
    // Memory holds more than the disk; an entry set aside without files of
    // its own (its output was missing) is still counted.
    if (!before.on_disk || (now == nullptr && before.state == entry_state::damaged && before.bytes == 0)) {
      index_.put(name, before);
      continue;
    }
    if (now == nullptr || now->result.job_id != before.result.job_id) continue;
    now->result.status_accepted = now->result.status_accepted || before.result.status_accepted;
    now->result.parts_accepted = std::max(now->result.parts_accepted, before.result.parts_accepted);
  }
  remember_directory();
}

// False when the record cannot be read now for a passing reason.
bool result_spool::load_record(const std::string& name) {
  const std::string job_of_name = spool::parse_entry_name(name).value_or(spool::entry_name{}).job_id;
  std::string text;
  if (const helpers::io_result read = helpers::read_whole_file(path_of(spool::file_of(name, spool::kRecordSuffix)).c_str(), text); !read.ok()) {
    if (passing_error(read.error)) return false;
    set_damaged(name, job_of_name, "запись не читается");
    return true;
  }
  spool::parsed_record parsed = spool::parse_record(text);
  if (!parsed.value) {
    set_damaged(name, job_of_name, parsed.problem);
    return true;
  }
  spool::record& found = *parsed.value;
  found.result.entry = name;
  entry known{.result = std::move(found.result),
              .born = born_of(name, lived_.now()),
              .started = found.started,
              .cut = std::move(found.cut)};
  job_result& result = known.result;
  if (found.stage != spool::stage::stored) {
    known.state = found.stage == spool::stage::running ? entry_state::running : entry_state::ended;
    index_.put(name, std::move(known));
    return true;
  }
  if (result.form != output_form::lost) {
    const std::string output = path_of(spool::file_of(name, spool::kOutputSuffix));
    const auto size = regular_file_size(output);
    if (result.form == output_form::compressed && !size) {
      // An earlier version stored a compressed output's end this way.
      known.state = entry_state::ended;
      index_.put(name, std::move(known));
      return true;
    }
    if (!size || (result.form == output_form::plain && *size != result.data_size)) {
      set_damaged(name, job_of_name, "вывод задачи отсутствует или неполон");
      return true;
    }
    result.data_size = *size;
    result.data_file = output;
  }
  known.bytes = result.data_size;
  // The server has it all; the disk kept it when it was to be removed.
  if (fully_accepted(result)) undeleted_.insert(name);
  index_.put(name, std::move(known));
  return true;
}

// A record whose content is invalid is set aside with its output. When the
// entry's name tells its job, the job gets a result of its own ("Ошибка" and
// why) in the same place, so that it is never run again: on disk, or in
// memory when the disk refuses it.
void result_spool::set_damaged(const std::string& name, const std::string& job_id, const char* reason) {
  // The job stays known by the files set aside, whatever becomes of its replacement.
  entry aside{
      .state = entry_state::damaged, .result = {.job_id = job_id, .entry = name}, .born = born_of(name, lived_.now())};
  if (read_only_) {
    index_.put(kAsidePrefix + name, std::move(aside));
    return;
  }
  helpers::log(LOG_WARNING, "[result_spool]: Запись [%s] в каталоге [%s] повреждена (%s) и отложена в сторону",
               name.c_str(), directory_.c_str(), reason);
  for (const std::string_view suffix : {spool::kOutputSuffix, spool::kPartialSuffix, spool::kRecordSuffix}) {
    const std::string path = path_of(spool::file_of(name, suffix));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    // A record that is a file is replaced below in one step; anything else
    // (a directory) could not be replaced.
    if (suffix == spool::kRecordSuffix && !job_id.empty() && S_ISREG(status.st_mode)) continue;
    (void)files_.rename(path, path + std::string(spool::kDamagedSuffix));
  }
  for (const std::string_view suffix : {spool::kOutputSuffix, spool::kPartialSuffix, spool::kRecordSuffix}) {
    aside.bytes +=
        regular_file_size(path_of(spool::file_of(name, suffix) + std::string(spool::kDamagedSuffix))).value_or(0);
  }
  const std::int64_t born = aside.born;
  index_.put(kAsidePrefix + name, std::move(aside));
  if (!job_id.empty()) report_damaged(name, job_id, reason, born);
}

// The job of a record set aside gets a result of its own in the entry's place.
void result_spool::report_damaged(const std::string& name, const std::string& job_id, const char* reason,
                                  std::int64_t born) {
  job_result replacement{.job_id = job_id,
                         .device_id = environment_service(paths_).get_device_id(),
                         .status = models::job_state::failed,
                         .finished = clock_.now_seconds(),
                         .data = "Запись о результате команды повреждена (" + std::string(reason) +
                                 "); команда не будет выполнена повторно.",
                         .entry = name};
  replacement.output_size = replacement.data_size = replacement.data.size();
  if (!store_locked(replacement)) {
    keep_in_memory(std::move(replacement), born);
  } else if (entry* kept = index_.find(name)) {
    kept->born = born;
  }
}

// A result the disk refused stays known, and offered, for the life of the process.
void result_spool::keep_in_memory(job_result result, std::int64_t born) {
  helpers::log(LOG_WARNING,
               "[result_spool]: Не удалось сохранить результат задачи [%s] в каталоге [%s]. Результат хранится "
               "только в памяти",
               result.job_id.c_str(), directory_.c_str());
  const std::string name = result.entry;
  index_.put(name, {.result = std::move(result), .born = born, .on_disk = false});
}

// --- a job's life ------------------------------------------------------------

spooled_job result_spool::begin(const std::string& job_id, const std::string& device_id) {
  return spooled_job(*this, job_id, device_id);
}

std::string result_spool::new_entry(const std::string& job_id) {
  return spool::entry_name_text(next_sequence_++, lived_.now(), job_id);
}

std::string result_spool::start_entry(const std::string& job_id, const std::string& device_id) {
  const std::lock_guard lock(mutex_);
  if (ensure_directory()) ensure_loaded();
  const std::string name = new_entry(job_id);
  entry running{.state = entry_state::running,
                .result = {.job_id = job_id, .device_id = device_id, .entry = name},
                .born = born_of(name, lived_.now()),
                .started = clock_.now_seconds()};
  const helpers::io_result written = files_.replace(
      path_of(spool::file_of(name, spool::kRecordSuffix)),
      spool::record_text({.stage = spool::stage::running, .result = running.result, .started = running.started}),
      kSpoolFile);
  if (!written.ok()) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось отметить выполнение задачи [%s]: %s", job_id.c_str(),
                 helpers::error_text(written.error).c_str());
    running.on_disk = false;
  }
  index_.put(name, std::move(running));
  remember_directory();
  return name;
}

// The record of an entry not stored yet, as the index knows it now.
helpers::io_result result_spool::write_unfinished(const entry& known) {
  const spool::record value{.stage = known.state == entry_state::running ? spool::stage::running : spool::stage::ended,
                            .result = known.result,
                            .started = known.started,
                            .cut = known.cut};
  const helpers::io_result written = files_.replace(path_of(spool::file_of(known.result.entry, spool::kRecordSuffix)),
                                                    spool::record_text(value), kSpoolFile);
  remember_directory();
  return written;
}

void result_spool::record_end(const std::string& name, const job_result& result) {
  const std::lock_guard lock(mutex_);
  entry* known = index_.find(name);
  if (known == nullptr || known->state != entry_state::running) return;
  known->state = entry_state::ended;
  known->result.status = result.status;
  known->result.finished = result.finished;
  if (!known->on_disk) return;
  const helpers::io_result written = write_unfinished(*known);
  if (!written.ok()) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось записать окончание команды задачи [%s]: %s",
                 result.job_id.c_str(), helpers::error_text(written.error).c_str());
  }
}

void result_spool::record_cut(const std::string& name, const std::string& why) {
  const std::lock_guard lock(mutex_);
  entry* known = index_.find(name);
  if (known == nullptr || known->state == entry_state::stored || known->state == entry_state::damaged) return;
  known->cut = why;
  if (known->on_disk) (void)write_unfinished(*known);
}

bool result_spool::store_finished(job_result& result) {
  const std::lock_guard lock(mutex_);
  entry* known = index_.find(result.entry);
  const bool on_disk = known != nullptr && known->on_disk;
  if (on_disk && store_locked(result)) return true;
  // The record of the command's end stays on disk, with why its output was
  // cut: a restart reports the job with its status and what it can recover.
  keep_in_memory(result, known != nullptr ? known->born : lived_.now());
  remember_directory();
  return false;
}

std::string result_spool::partial_file(const std::string& name) const {
  return path_of(spool::file_of(name, spool::kPartialSuffix));
}

std::uint64_t result_spool::output_budget() {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  const std::uint64_t used = index_.bytes() + kOutputMargin;
  return used < kMaxBytes ? kMaxBytes - used : 0;
}

bool result_spool::write_output(job_result& result) {
  if (result.form == output_form::lost) return true;
  const std::string output = path_of(spool::file_of(result.entry, spool::kOutputSuffix));
  if (result.data_file.empty()) {
    if (!files_.replace(output, result.data, kSpoolFile).ok()) return false;
    // Read from the file when sent: memory holds no stored output.
    result.data_file = output;
    std::string().swap(result.data);
    return true;
  }
  // A stream whose file failed ends in memory: it cannot be stored whole.
  if (!result.data.empty()) return false;
  if (result.data_file != output) {
    if (!files_.rename(result.data_file, output).ok()) return false;
    result.data_file = output;
  }
  return files_.sync_directory(directory_).ok();
}

bool result_spool::write_record(const spool::record& value) {
  return files_
      .replace(path_of(spool::file_of(value.result.entry, spool::kRecordSuffix)), spool::record_text(value), kSpoolFile)
      .ok();
}

// The output first: a stored record is a promise that its output is there.
bool result_spool::store_locked(job_result& result) {
  if (result.finished == 0) result.finished = clock_.now_seconds();
  if (!ensure_directory()) return false;
  if (result.entry.empty()) result.entry = new_entry(result.job_id);
  if (!write_output(result) || !write_record({.result = result})) {
    remember_directory();
    return false;
  }
  const entry* known = index_.find(result.entry);
  const std::int64_t born = known != nullptr ? known->born : born_of(result.entry, lived_.now());
  index_.put(result.entry, {.result = result, .born = born, .bytes = result.data_size});
  save_clock(false);
  remember_directory();
  return true;
}

bool result_spool::store(job_result& result) {
  const std::lock_guard lock(mutex_);
  if (ensure_directory()) ensure_loaded();
  if (store_locked(result)) return true;
  if (result.entry.empty()) result.entry = new_entry(result.job_id);
  keep_in_memory(result, born_of(result.entry, lived_.now()));
  return false;
}

void result_spool::record_progress(const job_result& result) {
  if (result.entry.empty()) return;
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  entry* known = index_.find(result.entry);
  if (known == nullptr || known->state != entry_state::stored) return;
  job_result& kept = known->result;
  kept.status_accepted = kept.status_accepted || result.status_accepted;
  kept.parts_accepted = std::max(kept.parts_accepted, result.parts_accepted);
  // A result whose record the disk does not let go says on disk that the
  // server has it all, so that no restart sends it again.
  const bool gone = fully_accepted(kept) && remove(result.entry);
  if (!gone && known->on_disk && !write_record({.result = kept})) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Не удалось обновить запись о результате задачи [%s]; принятое сервером помнится до "
                 "остановки агента",
                 result.job_id.c_str());
  }
  remember_directory();
}

void result_spool::discard(const job_result& result) {
  const std::lock_guard lock(mutex_);
  if (!result.entry.empty() && index_.find(result.entry) != nullptr) {
    (void)remove(result.entry);
  } else if (!result.data_file.empty()) {
    (void)files_.unlink(result.data_file);
  }
  remember_directory();
}

// The record goes first: without it the output is a leftover, never a
// result. A record the disk does not let go keeps the entry known, and the
// next pass tries again: forgotten, it would be sent again after a restart.
bool result_spool::remove(const std::string& name) {
  entry* known = index_.find(name);
  if (known == nullptr) {
    undeleted_.erase(name);
    return true;
  }
  const bool damaged = known->state == entry_state::damaged;
  const std::string files_of = damaged ? known->result.entry : name;
  const std::string aside = damaged ? std::string(spool::kDamagedSuffix) : std::string();
  for (const std::string_view suffix : {spool::kRecordSuffix, spool::kOutputSuffix, spool::kPartialSuffix}) {
    const std::string path = path_of(spool::file_of(files_of, suffix) + aside);
    const helpers::io_result removed = files_.unlink(path);
    if (removed.ok()) continue;
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось удалить файл [%s]: %s", path.c_str(),
                 helpers::error_text(removed.error).c_str());
    if (suffix == spool::kRecordSuffix) {
      undeleted_.insert(name);
      return false;
    }
  }
  // Until its directory is flushed, a power cut would bring the record back.
  (void)files_.sync_directory(directory_);
  index_.forget(name);
  undeleted_.erase(name);
  return true;
}

// --- delivery ----------------------------------------------------------------

// The oldest go first, damaged entries and results alike; so do results the
// server has all of whose files a pass could not remove.
void result_spool::apply_bounds() {
  for (auto it = unreadable_.begin(); it != unreadable_.end();) {
    it = load_record(*it) ? unreadable_.erase(it) : std::next(it);
  }
  save_clock(false);
  for (const std::string& name : std::vector<std::string>(undeleted_.begin(), undeleted_.end())) (void)remove(name);
  // Ages change slowly: within the size bound they are looked at once a minute.
  const std::int64_t now = lived_.now();
  if (index_.bytes() <= kMaxBytes && bounds_checked_at_ && now - *bounds_checked_at_ < 60) return;
  bounds_checked_at_ = now;
  for (const auto& name : index_.beyond_bounds(now, kMaxBytes, kMaxAgeSeconds)) {
    const entry& known = *index_.find(name);
    const bool too_old = now - known.born > kMaxAgeSeconds;
    if (known.state == entry_state::damaged) {
      helpers::log(LOG_WARNING, "[result_spool]: Повреждённая запись [%s] удалена из очереди: %s",
                   known.result.entry.c_str(), too_old ? "она старше 7 дней" : "очередь больше 512 МиБ");
    } else {
      helpers::log(LOG_WARNING, "[result_spool]: Результат задачи [%s] удалён из очереди: %s",
                   known.result.job_id.c_str(), too_old ? "он старше 7 дней" : "очередь больше 512 МиБ");
    }
    (void)remove(name);
  }
  remember_directory();
}

void result_spool::save_clock(bool always) {
  if (read_only_) return;
  const std::int64_t now = lived_.monotonic_now();
  if (!always && clock_saved_at_ >= 0 && now - clock_saved_at_ < kClockSaveInterval) return;
  if (files_.replace(path_of(kClock), lived_.reading(), kSpoolFile).ok()) clock_saved_at_ = now;
}

std::vector<job_result> result_spool::pending() {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  apply_bounds();
  std::vector<job_result> results;
  for (const auto& [name, known] : index_) {
    if (known.state == entry_state::stored) results.push_back(known.result);
  }
  return results;
}

result_spool::job_presence result_spool::presence(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  apply_bounds();
  const std::string name = index_.name_of_job(job_id);
  if (name.empty()) return job_presence::none;
  switch (index_.find(name)->state) {
    case entry_state::stored: return job_presence::stored;
    case entry_state::damaged: return job_presence::damaged;
    default: return job_presence::storing;
  }
}

std::optional<job_result> result_spool::find(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  apply_bounds();
  const std::string name = index_.name_of_job(job_id);
  const entry* known = name.empty() ? nullptr : index_.find(name);
  if (known == nullptr || known->state != entry_state::stored) return std::nullopt;
  return known->result;
}

result_spool::summary result_spool::describe() {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  summary seen;
  const std::int64_t now = lived_.now();
  for (const auto& [name, known] : index_) {
    seen.bytes += known.bytes;
    if (known.state == entry_state::damaged) {
      ++seen.damaged;
    } else if (known.state == entry_state::stored) {
      ++seen.results;
      seen.oldest_age = std::max(seen.oldest_age, now - known.born);
    }
  }
  return seen;
}

result_spool::summary result_spool::inspect(const state_paths& paths, const helpers::clock& clock) {
  result_spool spool(paths, clock);
  spool.read_only_ = true;
  return spool.describe();
}

result_spool& agent_spool() {
  static result_spool spool;
  return spool;
}

}  // namespace services
