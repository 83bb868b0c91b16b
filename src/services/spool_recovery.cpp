// What a start-up makes of the spool a stop, a crash or a power cut left:
// every job it finds gets a result, none runs again, and nothing but the
// spool's own files stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/unique_fd.h"
#include "models/json_reader.h"
#include "services/output_collector.h"
#include "services/result_spool.h"
#include "services/spool_names.h"

namespace services {

using spool::entry;
using spool::entry_state;

namespace {

// The note of a job whose command had ended when the agent stopped, but whose
// output had not been stored whole.
constexpr const char* kStoppedWhileStoring = "агент остановлен до того, как весь вывод был сохранён";
// What an earlier version named the job whose command runs.
constexpr const char* kLegacyRunning = "running";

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

std::vector<std::string> listing(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path().filename());
  }
  return files;
}

}  // namespace

void result_spool::recover_interrupted() {
  const std::lock_guard lock(mutex_);
  if (!ensure_directory()) return;
  // The directory may have been made by a life that ended before its parent
  // was flushed.
  (void)files_.sync_directory(helpers::directory_of(directory_));
  make_private();
  remove_leftovers(true);
  load_directory();
  rename_earlier_entries();
  recover_legacy_running_file();
  report_unreported_damage();
  std::vector<std::pair<std::string, spool::entry_state>> unfinished;
  for (const auto& [name, known] : index_) {
    if (known.state == entry_state::running || known.state == entry_state::ended) {
      unfinished.emplace_back(name, known.state);
    }
  }
  for (const auto& [name, state] : unfinished) {
    if (state == entry_state::running) {
      report_interrupted(name);
    } else {
      recover_output(name);
    }
  }
  remove_leftovers(false);
  save_clock(true);
  remember_directory();
}

// Job outputs may hold secrets: the directory is the agent's alone.
void result_spool::make_private() {
  const helpers::unique_fd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  helpers::io_result made{directory ? 0 : errno};
  if (made.ok()) made = files_.change_owner(directory.get(), ::geteuid(), ::getegid());
  if (made.ok()) made = files_.change_mode(directory.get(), 0700);
  if (!made.ok()) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось закрыть доступ к каталогу [%s]: %s", directory_.c_str(),
                 helpers::error_text(made.error).c_str());
  }
}

// Temporary files of interrupted writes hold nothing of value; nor do, once
// the entries are recovered, outputs without a record (the agent stopped
// while storing them) and partial ones of commands no longer running.
void result_spool::remove_leftovers(bool temporaries_only) {
  for (const std::string& file : listing(directory_)) {
    const auto parsed = spool::parse_file_name(file);
    bool needed = true;
    if (file.starts_with(".") || (parsed && parsed->suffix == spool::kRecoveringSuffix)) {
      needed = false;
    } else if (!temporaries_only && parsed && !parsed->damaged && parsed->suffix != spool::kRecordSuffix) {
      const entry* owner = index_.find(parsed->entry);
      needed = owner != nullptr &&
               (parsed->suffix == spool::kOutputSuffix ? owner->state == entry_state::stored : !owner->on_disk);
    }
    if (needed) continue;
    const helpers::io_result removed = files_.unlink(path_of(file));
    if (!removed.ok()) {
      helpers::log(LOG_WARNING, "[result_spool]: Не удалось удалить файл [%s]: %s", path_of(file).c_str(),
                   helpers::error_text(removed.error).c_str());
    }
  }
}

// Entries of earlier versions, named by their sequence alone, get a birth
// once: the lived time now. Their files move one by one, the record last; an
// entry found half renamed takes the name its moved files have.
void result_spool::rename_earlier_entries() {
  std::map<std::uint64_t, std::string> renamed;               // sequence -> new name found
  std::map<std::uint64_t, std::vector<std::string>> earlier;  // sequence -> files
  for (const std::string& file : listing(directory_)) {
    const auto parsed = spool::parse_file_name(file);
    if (!parsed) continue;
    const auto name = spool::parse_entry_name(parsed->entry);
    if (name->born) {
      renamed.emplace(name->sequence, parsed->entry);
    } else {
      earlier[name->sequence].push_back(file);
    }
  }
  if (earlier.empty()) return;
  for (auto& [sequence, files] : earlier) {
    std::string job_id;
    std::string record;
    const std::string old_name = spool::parse_file_name(files.front())->entry;
    if (helpers::read_whole_file(path_of(spool::file_of(old_name, spool::kRecordSuffix)).c_str(), record).ok()) {
      const spool::parsed_record parsed = spool::parse_record(record);
      if (parsed.value) job_id = parsed.value->result.job_id;
    }
    const auto found = renamed.find(sequence);
    const std::string new_name =
        found != renamed.end() ? found->second : spool::entry_name_text(sequence, lived_.now(), job_id);
    // The record last: until it moves, the old name is the entry.
    std::stable_partition(files.begin(), files.end(), [](const std::string& file) {
      return spool::parse_file_name(file)->suffix != spool::kRecordSuffix;
    });
    for (const std::string& file : files) {
      const std::string rest = file.substr(old_name.size());
      const helpers::io_result moved = files_.rename(path_of(file), path_of(new_name + rest));
      if (!moved.ok()) {
        helpers::log(LOG_WARNING, "[result_spool]: Не удалось переименовать файл [%s]: %s", path_of(file).c_str(),
                     helpers::error_text(moved.error).c_str());
        break;
      }
    }
  }
  (void)files_.sync_directory(directory_);
  load_directory();
}

// A record set aside by a start that ended before its job's report was
// stored: the job is reported now.
void result_spool::report_unreported_damage() {
  std::vector<std::pair<std::string, entry>> unreported;
  for (const auto& [key, known] : index_) {
    if (known.state == entry_state::damaged && !known.result.job_id.empty() &&
        index_.name_of_job(known.result.job_id) == key) {
      unreported.emplace_back(key, known);
    }
  }
  for (const auto& [key, aside] : unreported) {
    report_damaged(aside.result.entry, aside.result.job_id, "запись отложена в сторону при прошлом запуске", aside.born);
  }
}

// An earlier version named the job whose command runs in a file of its own.
void result_spool::recover_legacy_running_file() {
  std::string text;
  if (!helpers::read_whole_file(path_of(kLegacyRunning).c_str(), text).ok()) return;
  job_result result;
  std::int64_t started = 0;
  const bool valid =
      !models::read_object(text, {{"jobId", result.job_id}, {"deviceId", result.device_id}, {"started", started}}) &&
      !result.job_id.empty();
  if (!valid) {
    helpers::log(LOG_WARNING, "[result_spool]: Отметка о выполняемой задаче в каталоге [%s] повреждена и удалена",
                 directory_.c_str());
  } else if (index_.name_of_job(result.job_id).empty()) {
    const std::string name = new_entry(result.job_id);
    index_.put(name, {.state = entry_state::running,
                      .result = {.job_id = result.job_id, .device_id = result.device_id, .entry = name},
                      .born = lived_.now(),
                      .on_disk = false,
                      .started = started});
  }
  (void)files_.unlink(path_of(kLegacyRunning));
}

// The command of the job was cut off by a stop before it ended: the job gets
// "Ошибка", never a second run.
void result_spool::report_interrupted(const std::string& name) {
  const entry known = *index_.find(name);
  helpers::log(LOG_WARNING,
               "[result_spool]: Выполнение задачи [%s] прервано остановкой агента; команда не будет выполнена "
               "повторно, серверу будет отправлен статус Ошибка",
               known.result.job_id.c_str());
  job_result result{.job_id = known.result.job_id,
                    .device_id = known.result.device_id,
                    .status = models::job_state::failed,
                    .data = "Выполнение команды прервано остановкой агента. Команда запущена " +
                            helpers::job_date_text(known.started) + ", агент запущен снова " +
                            helpers::job_date_text(clock_.now_seconds()) + ".",
                    .entry = name};
  result.output_size = result.data_size = result.data.size();
  if (store_locked(result)) return;
  keep_in_memory(std::move(result), known.born);
}

// The command's end was stored, its output not: what the partial file holds
// is kept, with a line saying why the rest is missing (none when the stream
// in it was whole after all).
void result_spool::recover_output(const std::string& name) {
  const entry known = *index_.find(name);
  // The record says the command ended, not what form its output has: an
  // earlier version's record of a compressed output would otherwise describe
  // the output written below if a stop came between the two.
  if (known.on_disk) (void)write_unfinished(known);
  job_result result = known.result;
  const std::string partial = path_of(spool::file_of(name, spool::kPartialSuffix));
  const std::uint64_t used = index_.bytes();
  output_collector output(result.job_id, path_of(spool::file_of(name, spool::kRecoveringSuffix)),
                          kMaxBytes > used ? kMaxBytes - used : 0, files_);
  if (!inflate_file(partial, output)) output.cut(known.cut.empty() ? kStoppedWhileStoring : known.cut);
  output.finish(result);
  if (store_locked(result)) {
    (void)files_.unlink(partial);
    return;
  }
  keep_in_memory(std::move(result), known.born);
}

}  // namespace services
