#include "services/result_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/unique_fd.h"
#include "models/json_reader.h"
#include "models/json_writer.h"
#include "services/environment_service.h"
#include "services/output_collector.h"

namespace services {
namespace {

constexpr int kRecordVersion = 1;
constexpr const char* kRunning = "running";
constexpr const char* kClock = "clock";
constexpr std::string_view kRecordSuffix = ".result";
constexpr std::string_view kOutputSuffix = ".output";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kRecoveringSuffix = ".recovering";
constexpr std::string_view kDamagedSuffix = ".damaged";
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

std::string suffixed(const std::string& name, std::string_view suffix) { return name + std::string(suffix); }

const char* form_name(output_form form) {
  switch (form) {
    case output_form::plain: return "plain";
    case output_form::compressed: return "compressed";
    case output_form::lost: return "lost";
  }
  return "";
}

std::optional<output_form> form_named(const std::string& name) {
  for (const output_form form : {output_form::plain, output_form::compressed, output_form::lost}) {
    if (name == form_name(form)) return form;
  }
  return std::nullopt;
}

// A job id in a file name: letters, digits, '-' and '_' as they are, every
// other byte as %XX. Too long an id is left out (the record still has it).
std::string encoded_job_id(const std::string& job_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : job_id) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded.size() <= 160 ? encoded : std::string();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing when `encoded` is not what encoded_job_id() writes.
std::optional<std::string> decoded_job_id(std::string_view encoded) {
  std::string id;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '%') {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
      id += c;
      continue;
    }
    if (i + 2 >= encoded.size() || hex_value(encoded[i + 1]) < 0 || hex_value(encoded[i + 2]) < 0) {
      return std::nullopt;
    }
    id += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
    i += 2;
  }
  return id;
}

// What an entry's name tells: "<sequence>.<born>.<job id>"; the spool of
// earlier versions named entries by their sequence alone.
struct entry_name {
  std::uint64_t sequence = 0;
  std::optional<std::int64_t> born{};
  std::string job_id{};
};

// A number of at most `digits` decimal digits, nothing else.
template <typename Number>
std::optional<Number> decimal(std::string_view text, std::size_t digits) {
  Number value{};
  // Digits only: from_chars would also take a sign for a signed number.
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Sequences stay below 10^19, so that the next one always fits the 20 digits
// of a name; a name beyond it is nobody's entry.
constexpr std::uint64_t kSequenceEnd = 10000000000000000000ULL;

std::optional<entry_name> parse_entry_name(std::string_view name) {
  const auto first = name.find('.');
  const auto sequence = decimal<std::uint64_t>(name.substr(0, first), 20);
  if (!sequence || *sequence >= kSequenceEnd - 1) return std::nullopt;
  entry_name parsed{.sequence = *sequence};
  if (first == std::string_view::npos) return parsed;
  const auto second = name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  parsed.born = decimal<std::int64_t>(name.substr(first + 1, second - first - 1), 18);
  const auto id = decoded_job_id(name.substr(second + 1));
  if (!parsed.born || !id) return std::nullopt;
  parsed.job_id = *id;
  return parsed;
}

// The entry a file of the spool belongs to, and which of its files it is.
std::optional<std::pair<std::string, std::string_view>> split_file_name(const std::string& file) {
  for (const std::string_view suffix : {kRecordSuffix, kOutputSuffix, kPartialSuffix}) {
    if (file.ends_with(suffix)) return std::pair{file.substr(0, file.size() - suffix.size()), suffix};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool passing_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR; }

// Feeds what the zlib stream in `path` decompresses to, as far as it is whole,
// to `output`; true when the stream was complete.
bool inflate_file(const std::string& path, output_collector& output) {
  const helpers::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::string in(std::size_t{1} << 20, '\0');
  std::string out(std::size_t{1} << 20, '\0');
  int status = Z_OK;
  while (status == Z_OK) {
    const ssize_t got = ::read(file.get(), in.data(), in.size());
    if (got <= 0) break;
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      status = inflate(&stream, Z_NO_FLUSH);
      output.append(std::string_view(out.data(), out.size() - stream.avail_out));
    } while (status == Z_OK && stream.avail_out == 0);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

}  // namespace

// --- the directory -----------------------------------------------------------

bool result_spool::ensure_directory() {
  if (::mkdir(directory_.c_str(), 0700) == 0 || errno == EEXIST) return true;
  helpers::log(LOG_WARNING, "[result_spool]: Не удалось создать каталог [%s]: %s", directory_.c_str(),
               helpers::error_text(errno).c_str());
  return false;
}

// The directory as we left it: another hand that changes it (a technician, a
// test) makes the index be read again.
void result_spool::remember_directory() {
  struct stat status {};
  directory_identity_ =
      ::stat(directory_.c_str(), &status) != 0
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

// The index, from the records. Entries whose output is not finished belong to
// the running command, or wait for recover_interrupted().
void result_spool::load_directory() {
  // Progress the disk refused is known here only: it outlives a reload.
  std::map<std::string, spool_entry> known;
  known.swap(entries_);
  by_job_.clear();
  total_bytes_ = 0;
  bounds_checked_at_.reset();
  unreadable_.clear();
  std::vector<std::string> records;
  std::vector<std::pair<std::string, std::string>> damaged;  // entry, file
  std::int64_t latest_born = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename();
    const auto parts = split_file_name(file.ends_with(kDamagedSuffix)
                                           ? file.substr(0, file.size() - kDamagedSuffix.size())
                                           : file);
    if (!parts) continue;
    const auto name = parse_entry_name(parts->first);
    if (!name) continue;
    next_sequence_ = std::max(next_sequence_, name->sequence + 1);
    latest_born = std::max(latest_born, name->born.value_or(0));
    if (file.ends_with(kDamagedSuffix)) {
      damaged.emplace_back(parts->first, file);
    } else if (parts->second == kRecordSuffix) {
      records.push_back(parts->first);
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
    const auto counted = entries_.find(kAsidePrefix + name);
    spool_entry aside = counted != entries_.end() ? counted->second
                                                  : spool_entry{.result = {.entry = name},
                                                  .born = parse_entry_name(name)->born.value_or(lived_.now()),
                                                  .kind = entry_kind::damaged};
    aside.bytes += regular_file_size(path_of(file)).value_or(0);
    put(kAsidePrefix + name, std::move(aside));
  }
  for (const auto& name : records) {
    if (!load_record(name)) unreadable_.insert(name);
  }
  for (auto& [name, stored] : entries_) {
    const auto before = known.find(name);
    if (before == known.end() || before->second.result.job_id != stored.result.job_id) continue;
    stored.result.status_accepted = stored.result.status_accepted || before->second.result.status_accepted;
    stored.result.parts_accepted = std::max(stored.result.parts_accepted, before->second.result.parts_accepted);
  }
  remember_directory();
}

// False when the record cannot be read now for a passing reason.
bool result_spool::load_record(const std::string& name) {
  std::string record;
  if (!helpers::read_whole_file(path_of(suffixed(name, kRecordSuffix)).c_str(), record)) {
    const int error = errno;
    if (passing_error(error)) return false;
    set_damaged(name, {}, "запись не читается");
    return true;
  }
  const auto parsed_name = parse_entry_name(name).value_or(entry_name{});
  job_result result;
  result.entry = name;
  std::int32_t version = 0;
  std::string status;
  std::string form;
  std::int64_t output_size = -1;
  std::int64_t data_size = -1;
  std::int64_t parts_accepted = -1;
  if (models::read_object(record, {{"version", version},
                                   {"jobId", result.job_id},
                                   {"deviceId", result.device_id},
                                   {"status", status},
                                   {"finished", result.finished},
                                   {"form", form},
                                   {"outputSize", output_size},
                                   {"dataSize", data_size},
                                   {"statusAccepted", result.status_accepted},
                                   {"partsAccepted", parts_accepted}})) {
    set_damaged(name, parsed_name.job_id, "запись не разбирается");
    return true;
  }
  const auto parsed_form = form_named(form);
  const auto state = models::job_state_named(status);
  if (version != kRecordVersion || !parsed_form || !state || result.job_id.empty() || output_size < 0 ||
      data_size < 0 || parts_accepted < 0) {
    set_damaged(name, parsed_name.job_id, "неизвестная версия или неполная запись");
    return true;
  }
  result.status = *state;
  result.form = *parsed_form;
  result.output_size = static_cast<std::uint64_t>(output_size);
  result.data_size = static_cast<std::uint64_t>(data_size);
  result.parts_accepted = static_cast<std::uint64_t>(parts_accepted);

  spool_entry stored{.result = result, .born = parsed_name.born.value_or(lived_.now())};
  if (result.form != output_form::lost) {
    const std::string output = path_of(suffixed(name, kOutputSuffix));
    const auto size = regular_file_size(output);
    // A compressed output is renamed into place whole once flushed: its file
    // is its size. Until then the command's end is stored without it.
    if (result.form == output_form::compressed && !size) {
      stored.kind = entry_kind::output_pending;
    } else if (!size || (result.form == output_form::plain && *size != result.data_size)) {
      set_damaged(name, parsed_name.job_id, "вывод задачи отсутствует или неполон");
      return true;
    } else {
      stored.result.data_size = *size;
      stored.result.data_file = output;
    }
  }
  if (stored.kind == entry_kind::ready && stored.result.parts_accepted > output_messages(stored.result)) {
    set_damaged(name, parsed_name.job_id, "неизвестная версия или неполная запись");
    return true;
  }
  stored.bytes = stored.result.data_size;
  put(name, std::move(stored));
  return true;
}

// A record whose content is invalid is set aside with its output. When the
// entry's name tells its job, the job gets a result of its own ("Ошибка" and
// why) in the same place, so that it is never run again.
void result_spool::set_damaged(const std::string& name, const std::string& job_id, const char* reason) {
  if (read_only_) {
    put(kAsidePrefix + name, {.result = {.entry = name}, .born = lived_.now(), .kind = entry_kind::damaged});
    return;
  }
  helpers::log(LOG_WARNING, "[result_spool]: Запись [%s] в каталоге [%s] повреждена (%s) и отложена в сторону",
               name.c_str(), directory_.c_str(), reason);
  for (const std::string_view suffix : {kOutputSuffix, kPartialSuffix, kRecordSuffix}) {
    const std::string path = path_of(suffixed(name, suffix));
    if (::access(path.c_str(), F_OK) != 0) continue;
    if (suffix == kRecordSuffix && !job_id.empty()) continue;  // replaced below
    (void)files_.rename(path, path + std::string(kDamagedSuffix));
  }
  spool_entry aside{.result = {.entry = name},
              .born = parse_entry_name(name).value_or(entry_name{}).born.value_or(lived_.now()),
              .kind = entry_kind::damaged};
  for (const std::string_view suffix : {kOutputSuffix, kPartialSuffix, kRecordSuffix}) {
    aside.bytes += regular_file_size(path_of(suffixed(name, suffix) + std::string(kDamagedSuffix))).value_or(0);
  }
  const std::int64_t born = aside.born;
  put(kAsidePrefix + name, std::move(aside));
  if (job_id.empty()) return;

  job_result replacement{.job_id = job_id,
                         .device_id = environment_service(paths_).get_device_id(),
                         .status = models::job_state::failed,
                         .finished = clock_.now_seconds(),
                         .data = "Запись о результате команды повреждена (" + std::string(reason) +
                                 "); команда не будет выполнена повторно.",
                         .entry = name};
  replacement.output_size = replacement.data_size = replacement.data.size();
  if (!write_output(replacement) || !write_record(replacement)) return;
  put(name, {.result = replacement, .born = born, .bytes = replacement.data_size});
}

// --- start-up ----------------------------------------------------------------

void result_spool::recover_interrupted() {
  std::string running;
  {
    const std::lock_guard lock(mutex_);
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return;
    // Job outputs may hold secrets: the directory is the agent's alone.
    if (::chmod(directory_.c_str(), 0700) != 0 || ::chown(directory_.c_str(), ::geteuid(), ::getegid()) != 0) {
      helpers::log(LOG_WARNING, "[result_spool]: Не удалось закрыть доступ к каталогу [%s]: %s", directory_.c_str(),
                   helpers::error_text(errno).c_str());
    }
    // Temporary files of interrupted writes hold nothing of value.
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
      const std::string file = it->path().filename();
      if (file.starts_with(".") || file.ends_with(kRecoveringSuffix)) (void)files_.unlink(it->path());
    }
    load_directory();
    (void)helpers::read_whole_file(path_of(kRunning).c_str(), running);
  }
  if (!running.empty()) report_interrupted(running);
  const std::lock_guard lock(mutex_);
  std::vector<std::string> unfinished;
  for (const auto& [name, stored] : entries_) {
    if (stored.kind == entry_kind::output_pending) unfinished.push_back(name);
  }
  for (const auto& name : unfinished) recover_output(name);
  // Outputs without a record were never results (the agent stopped while
  // storing them); partial ones belong to commands no longer running.
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename();
    const auto parts = split_file_name(file);
    if (!parts || parts->second == kRecordSuffix) continue;
    const auto owner = entries_.find(parts->first);
    const bool needed = owner != entries_.end() && (parts->second == kOutputSuffix
                                                        ? owner->second.kind != entry_kind::damaged
                                                        : owner->second.kind == entry_kind::output_pending);
    if (!needed) (void)files_.unlink(it->path());
  }
  save_clock(true);
  remember_directory();
}

// The command of the job in `record` ("running") was cut off by a stop before
// its end was stored: the job gets "Ошибка", never a second run.
void result_spool::report_interrupted(const std::string& record) {
  job_result result;
  std::int64_t started = 0;
  std::string entry;
  const bool valid =
      !models::read_object(record, {{"jobId", result.job_id}, {"deviceId", result.device_id}, {"started", started}}) &&
      !result.job_id.empty();
  (void)models::read_object(record, {{"entry", entry}});
  if (!valid) {
    helpers::log(LOG_WARNING, "[result_spool]: Отметка о выполняемой задаче в каталоге [%s] повреждена и удалена",
                 directory_.c_str());
    command_ended();
    return;
  }
  bool stored_already = false;
  {
    const std::lock_guard lock(mutex_);
    stored_already = entries_.contains(entry);
    if (!stored_already) {
      for (const auto& [name, stored] : entries_) stored_already |= stored.result.job_id == result.job_id;
    }
  }
  if (!stored_already) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Выполнение задачи [%s] прервано остановкой агента; команда не будет выполнена "
                 "повторно, серверу будет отправлен статус Ошибка",
                 result.job_id.c_str());
    result.status = models::job_state::failed;
    result.data = "Выполнение команды прервано остановкой агента. Команда запущена " + helpers::job_date_text(started) +
                  ", агент запущен снова " + helpers::job_date_text(clock_.now_seconds()) + ".";
    result.output_size = result.data_size = result.data.size();
    if (parse_entry_name(entry)) result.entry = entry;
    (void)store(result);  // ends "running" once stored
  }
  command_ended();
}

// The command's end was stored, its output not finished: what the file holds
// is kept, with a line saying the rest was cut by the stop (none when the
// stream in it was whole after all).
void result_spool::recover_output(const std::string& name) {
  spool_entry stored = entries_.at(name);
  job_result& result = stored.result;
  const std::string partial = path_of(suffixed(result.entry, kPartialSuffix));
  output_collector output(result.job_id, path_of(suffixed(result.entry, kRecoveringSuffix)),
                          kMaxBytes > total_bytes_ ? kMaxBytes - total_bytes_ : 0, files_);
  if (!inflate_file(partial, output)) output.cut("агент остановлен до того, как весь вывод был сохранён");
  output.finish(result);
  if (!write_output(result) || !write_record(result)) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось сохранить результат задачи [%s] в каталоге [%s]",
                 result.job_id.c_str(), directory_.c_str());
    return;
  }
  (void)files_.unlink(partial);
  stored.kind = entry_kind::ready;
  stored.bytes = result.data_size;
  put(name, std::move(stored));
}

// --- a job's life ------------------------------------------------------------

std::string result_spool::new_entry(const std::string& job_id) {
  const std::string sequence = std::to_string(next_sequence_++);
  return std::string(20 - std::min<std::size_t>(sequence.size(), 20), '0') + sequence + "." +
         std::to_string(lived_.now()) + "." + encoded_job_id(job_id);
}

std::string result_spool::command_started(const std::string& job_id, const std::string& device_id) {
  const std::lock_guard lock(mutex_);
  if (!ensure_directory()) return {};
  ensure_loaded();
  const std::string entry = new_entry(job_id);
  const std::string record = models::json_object_writer()
                                 .string("jobId", job_id)
                                 .string("deviceId", device_id)
                                 .integer("started", clock_.now_seconds())
                                 .string("entry", entry)
                                 .finish();
  const helpers::io_result written = files_.replace(path_of(kRunning), record, kSpoolFile);
  if (!written.ok()) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось отметить выполнение задачи [%s]: %s", job_id.c_str(),
                 helpers::error_text(written.error).c_str());
  }
  remember_directory();
  return entry;
}

void result_spool::command_ended() {
  const std::lock_guard lock(mutex_);
  (void)files_.unlink(path_of(kRunning));
  remember_directory();
}

std::string result_spool::output_file(const std::string& entry) const {
  return entry.empty() ? std::string() : path_of(suffixed(entry, kPartialSuffix));
}

std::uint64_t result_spool::output_budget() {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  const std::uint64_t used = total_bytes_ + kOutputMargin;
  return used < kMaxBytes ? kMaxBytes - used : 0;
}

bool result_spool::write_output(job_result& result) {
  if (result.form == output_form::lost) return true;
  const std::string output = path_of(suffixed(result.entry, kOutputSuffix));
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

bool result_spool::write_record(const job_result& result) {
  const std::string record = models::json_object_writer()
                                 .integer("version", kRecordVersion)
                                 .string("jobId", result.job_id)
                                 .string("deviceId", result.device_id)
                                 .string("status", models::wire_text(result.status))
                                 .integer("finished", result.finished)
                                 .string("form", form_name(result.form))
                                 .integer("outputSize", static_cast<std::int64_t>(result.output_size))
                                 .integer("dataSize", static_cast<std::int64_t>(result.data_size))
                                 .boolean("statusAccepted", result.status_accepted)
                                 .integer("partsAccepted", static_cast<std::int64_t>(result.parts_accepted))
                                 .finish();
  return files_.replace(path_of(suffixed(result.entry, kRecordSuffix)), record, kSpoolFile).ok();
}

bool result_spool::store(job_result& result, bool output_follows) {
  const std::lock_guard lock(mutex_);
  if (result.finished == 0) result.finished = clock_.now_seconds();
  bool stored = ensure_directory();
  if (stored) {
    ensure_loaded();
    if (result.entry.empty()) result.entry = new_entry(result.job_id);
    // The output first: a record is a promise that its output is there.
    stored = (output_follows || write_output(result)) && write_record(result);
  }
  if (!stored) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Не удалось сохранить результат задачи [%s] в каталоге [%s]. Результат хранится "
                 "только в памяти",
                 result.job_id.c_str(), directory_.c_str());
    // An output written without its record is a leftover: it is read from
    // while the job's attempts last, and removed with the result.
    result.entry.clear();
    remember_directory();
    return false;
  }
  const auto name = parse_entry_name(result.entry);
  put(result.entry, {.result = result,
                      .born = name && name->born ? *name->born : lived_.now(),
                      .bytes = result.data_size,
                      .kind = output_follows ? entry_kind::output_pending : entry_kind::ready});
  (void)files_.unlink(path_of(kRunning));
  save_clock(false);
  remember_directory();
  return true;
}

bool result_spool::store_output(job_result& result) {
  const std::lock_guard lock(mutex_);
  const auto stored = entries_.find(result.entry);
  if (result.entry.empty() || stored == entries_.end()) return false;
  if (!write_output(result)) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Не удалось сохранить вывод задачи [%s] в каталоге [%s]. Вывод хранится только в "
                 "памяти",
                 result.job_id.c_str(), directory_.c_str());
    remember_directory();
    return false;
  }
  // A record that stays behind (the disk refused) still finds its output:
  // the file in place is its size.
  put(result.entry, {.result = result, .born = stored->second.born, .bytes = result.data_size});
  (void)write_record(result);
  remember_directory();
  return true;
}

void result_spool::record_progress(const job_result& result) {
  if (result.entry.empty()) return;
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  const auto stored = entries_.find(result.entry);
  if (stored == entries_.end()) return;
  job_result& known = stored->second.result;
  known.status_accepted = known.status_accepted || result.status_accepted;
  known.parts_accepted = std::max(known.parts_accepted, result.parts_accepted);
  if (fully_accepted(known)) {
    remove(result.entry);
  } else if (!write_record(known)) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Не удалось обновить запись о результате задачи [%s]; принятое сервером помнится до "
                 "остановки агента",
                 result.job_id.c_str());
  }
  remember_directory();
}

void result_spool::discard(const job_result& result) {
  const std::lock_guard lock(mutex_);
  if (!result.entry.empty() && entries_.contains(result.entry)) {
    remove(result.entry);
  } else if (!result.data_file.empty()) {
    (void)files_.unlink(result.data_file);
  }
  remember_directory();
}

// The record goes first: without it the output is a leftover, never a result.
void result_spool::remove(const std::string& name) {
  const auto stored = entries_.find(name);
  if (stored != entries_.end() && stored->second.kind == entry_kind::damaged) {
    for (const std::string_view suffix : {kRecordSuffix, kOutputSuffix, kPartialSuffix}) {
      (void)files_.unlink(path_of(suffixed(stored->second.result.entry, suffix) + std::string(kDamagedSuffix)));
    }
  } else {
    for (const std::string_view suffix : {kRecordSuffix, kOutputSuffix, kPartialSuffix}) {
      (void)files_.unlink(path_of(suffixed(name, suffix)));
    }
  }
  forget(name);
}

// --- delivery ----------------------------------------------------------------

void result_spool::put(const std::string& name, spool_entry value) {
  forget(name);
  total_bytes_ += value.bytes;
  if (value.kind == entry_kind::ready) by_job_[value.result.job_id] = name;
  entries_.emplace(name, std::move(value));
}

void result_spool::forget(const std::string& name) {
  const auto known = entries_.find(name);
  if (known == entries_.end()) return;
  total_bytes_ -= known->second.bytes;
  const auto indexed = by_job_.find(known->second.result.job_id);
  if (indexed != by_job_.end() && indexed->second == name) by_job_.erase(indexed);
  entries_.erase(known);
}

// The oldest go first, damaged entries and results alike.
void result_spool::apply_bounds() {
  for (auto it = unreadable_.begin(); it != unreadable_.end();) {
    it = load_record(*it) ? unreadable_.erase(it) : std::next(it);
  }
  save_clock(false);
  // Ages change slowly: within the size bound they are looked at once a
  // minute, and the entries sorted only when one is beyond a bound.
  const std::int64_t now = lived_.now();
  if (total_bytes_ <= kMaxBytes && bounds_checked_at_ && now - *bounds_checked_at_ < 60) return;
  bounds_checked_at_ = now;
  std::int64_t oldest = now;
  for (const auto& [name, stored] : entries_) {
    if (stored.kind != entry_kind::output_pending) oldest = std::min(oldest, stored.born);
  }
  std::uint64_t total = total_bytes_;
  if (total <= kMaxBytes && now - oldest <= kMaxAgeSeconds) return;
  std::vector<std::pair<std::int64_t, std::string>> by_age;
  for (const auto& [name, stored] : entries_) {
    if (stored.kind != entry_kind::output_pending) by_age.emplace_back(stored.born, name);
  }
  std::sort(by_age.begin(), by_age.end());
  for (const auto& [born, name] : by_age) {
    const bool too_old = now - born > kMaxAgeSeconds;
    if (!too_old && total <= kMaxBytes) break;
    const spool_entry& stored = entries_[name];
    if (stored.kind == entry_kind::damaged) {
      helpers::log(LOG_WARNING, "[result_spool]: Повреждённая запись [%s] удалена из очереди: %s",
                   stored.result.entry.c_str(), too_old ? "она старше 7 дней" : "очередь больше 512 МиБ");
    } else {
      helpers::log(LOG_WARNING, "[result_spool]: Результат задачи [%s] удалён из очереди: %s",
                   stored.result.job_id.c_str(), too_old ? "он старше 7 дней" : "очередь больше 512 МиБ");
    }
    total -= stored.bytes;
    remove(name);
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
  for (const auto& [name, stored] : entries_) {
    if (stored.kind == entry_kind::ready) results.push_back(stored.result);
  }
  return results;
}

std::optional<job_result> result_spool::find(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  apply_bounds();
  const auto indexed = by_job_.find(job_id);
  if (indexed == by_job_.end()) return std::nullopt;
  return entries_.at(indexed->second).result;
}

result_spool::summary result_spool::describe() {
  const std::lock_guard lock(mutex_);
  ensure_loaded();
  summary seen;
  const std::int64_t now = lived_.now();
  for (const auto& [name, stored] : entries_) {
    seen.bytes += stored.bytes;
    if (stored.kind == entry_kind::damaged) {
      ++seen.damaged;
    } else if (stored.kind == entry_kind::ready) {
      ++seen.results;
      seen.oldest_age = std::max(seen.oldest_age, now - stored.born);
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
