#include "services/result_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "models/json_reader.h"
#include "models/json_writer.h"

namespace services {
namespace {

constexpr int kRecordVersion = 1;
constexpr const char* kRunning = "running";
constexpr std::string_view kRecordSuffix = ".result";
constexpr std::string_view kOutputSuffix = ".output";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kDamagedSuffix = ".damaged";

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

// A new name, later than every name given before: results are delivered in
// the order of their names.
std::string new_name() {
  static std::atomic<std::int64_t> last{0};
  std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::int64_t previous = last.load();
  do {
    now = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, now));
  std::string digits = std::to_string(now);
  return std::string(20 - std::min<std::size_t>(digits.size(), 20), '0') + digits;
}

// The size of the regular file at `path`; nothing when there is none.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

bool result_spool::ensure_directory() {
  if (::mkdir(directory_.c_str(), 0700) == 0 || errno == EEXIST) return true;
  helpers::log(LOG_WARNING, "[result_spool]: Не удалось создать каталог [%s]: %s", directory_.c_str(),
               helpers::error_text(errno).c_str());
  return false;
}

std::string result_spool::new_output_file() {
  const std::lock_guard lock(mutex_);
  if (!ensure_directory()) return {};
  return path_of(new_name() + std::string(kPartialSuffix));
}

void result_spool::command_started(const std::string& job_id, const std::string& device_id) {
  const std::lock_guard lock(mutex_);
  const std::string record = models::json_object_writer()
                                 .string("jobId", job_id)
                                 .string("deviceId", device_id)
                                 .integer("started", clock_.now_seconds())
                                 .finish();
  if (!ensure_directory() || !helpers::replace_file(path_of(kRunning), record)) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось отметить выполнение задачи [%s]: %s", job_id.c_str(),
                 helpers::error_text(errno).c_str());
  }
}

void result_spool::command_ended() {
  const std::lock_guard lock(mutex_);
  ::unlink(path_of(kRunning).c_str());
}

bool result_spool::write_record(const job_result& result) {
  const std::string record = models::json_object_writer()
                                 .integer("version", kRecordVersion)
                                 .string("jobId", result.job_id)
                                 .string("deviceId", result.device_id)
                                 .string("status", result.status)
                                 .integer("finished", result.finished)
                                 .string("form", form_name(result.form))
                                 .integer("outputSize", static_cast<std::int64_t>(result.output_size))
                                 .integer("dataSize", static_cast<std::int64_t>(result.data_size))
                                 .boolean("statusAccepted", result.status_accepted)
                                 .integer("partsAccepted", static_cast<std::int64_t>(result.parts_accepted))
                                 .finish();
  return helpers::replace_file(path_of(result.entry + std::string(kRecordSuffix)), record);
}

bool result_spool::store(job_result& result) {
  const std::lock_guard lock(mutex_);
  if (result.finished == 0) result.finished = clock_.now_seconds();
  const std::string name = new_name();
  const std::string output = path_of(name + std::string(kOutputSuffix));
  bool stored = ensure_directory();
  if (stored && result.form != output_form::lost) {
    if (!result.data_file.empty()) {
      stored = ::rename(result.data_file.c_str(), output.c_str()) == 0;
      if (stored) result.data_file = output;
    } else {
      stored = helpers::replace_file(output, result.data);
    }
  }
  if (stored) {
    result.entry = name;
    stored = write_record(result);
    if (!stored) result.entry.clear();
  }
  if (!stored) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Не удалось сохранить результат задачи [%s] в каталоге [%s]: %s. Результат хранится "
                 "только в памяти",
                 result.job_id.c_str(), directory_.c_str(), helpers::error_text(errno).c_str());
    if (result.data_file.empty()) ::unlink(output.c_str());
  }
  return stored;
}

void result_spool::record_progress(const job_result& result) {
  if (result.entry.empty()) return;
  const std::lock_guard lock(mutex_);
  if (fully_accepted(result)) {
    remove(result.entry);
  } else if (!write_record(result)) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось обновить запись о результате задачи [%s]: %s",
                 result.job_id.c_str(), helpers::error_text(errno).c_str());
  }
}

void result_spool::discard(const job_result& result) {
  const std::lock_guard lock(mutex_);
  if (!result.entry.empty()) {
    remove(result.entry);
  } else if (!result.data_file.empty()) {
    ::unlink(result.data_file.c_str());
  }
}

// The record goes first: without it the output is a leftover, never a result.
void result_spool::remove(const std::string& name) {
  ::unlink(path_of(name + std::string(kRecordSuffix)).c_str());
  ::unlink(path_of(name + std::string(kOutputSuffix)).c_str());
}

void result_spool::move_aside(const std::string& name, const char* reason) {
  for (const std::string_view suffix : {kRecordSuffix, kOutputSuffix}) {
    const std::string path = path_of(name + std::string(suffix));
    ::rename(path.c_str(), (path + std::string(kDamagedSuffix)).c_str());
  }
  helpers::log(LOG_WARNING, "[result_spool]: Запись [%s] в каталоге [%s] повреждена (%s) и отложена в сторону",
               name.c_str(), directory_.c_str(), reason);
}

std::optional<job_result> result_spool::load(const std::string& name) {
  std::string record;
  if (!helpers::read_whole_file(path_of(name + std::string(kRecordSuffix)).c_str(), record)) {
    move_aside(name, "запись не читается");
    return std::nullopt;
  }
  job_result result;
  result.entry = name;
  std::int32_t version = 0;
  std::string form;
  std::int64_t output_size = -1;
  std::int64_t data_size = -1;
  std::int64_t parts_accepted = -1;
  if (models::read_object(record, {{"version", version},
                                   {"jobId", result.job_id},
                                   {"deviceId", result.device_id},
                                   {"status", result.status},
                                   {"finished", result.finished},
                                   {"form", form},
                                   {"outputSize", output_size},
                                   {"dataSize", data_size},
                                   {"statusAccepted", result.status_accepted},
                                   {"partsAccepted", parts_accepted}})) {
    move_aside(name, "запись не разбирается");
    return std::nullopt;
  }
  const auto parsed_form = form_named(form);
  if (version != kRecordVersion || !parsed_form || result.job_id.empty() || output_size < 0 || data_size < 0 ||
      parts_accepted < 0) {
    move_aside(name, "неизвестная версия или неполная запись");
    return std::nullopt;
  }
  result.form = *parsed_form;
  result.output_size = static_cast<std::uint64_t>(output_size);
  result.data_size = static_cast<std::uint64_t>(data_size);
  result.parts_accepted = static_cast<std::uint64_t>(parts_accepted);
  if (result.parts_accepted > output_messages(result)) {
    move_aside(name, "неизвестная версия или неполная запись");
    return std::nullopt;
  }
  if (result.form == output_form::lost) return result;

  const std::string output = path_of(name + std::string(kOutputSuffix));
  if (regular_file_size(output) != result.data_size) {
    move_aside(name, "вывод задачи отсутствует или неполон");
    return std::nullopt;
  }
  // Read when it is sent, one part at a time: a pass over many results never
  // holds their outputs.
  result.data_file = output;
  return result;
}

std::vector<job_result> result_spool::load_all() {
  std::vector<std::string> records;
  std::vector<std::string> outputs;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string file = entry->path().filename();
    if (file.ends_with(kRecordSuffix)) records.push_back(file.substr(0, file.size() - kRecordSuffix.size()));
    if (file.ends_with(kOutputSuffix)) outputs.push_back(file.substr(0, file.size() - kOutputSuffix.size()));
  }
  // An output without its record was never a result (the agent stopped while
  // storing it): nothing refers to it.
  for (const auto& name : outputs) {
    if (std::find(records.begin(), records.end(), name) == records.end()) {
      ::unlink(path_of(name + std::string(kOutputSuffix)).c_str());
    }
  }
  std::sort(records.begin(), records.end());
  std::vector<job_result> results;
  for (const auto& name : records) {
    if (auto result = load(name)) results.push_back(std::move(*result));
  }

  // The bounds: the oldest results go first.
  std::uint64_t total = 0;
  for (const auto& result : results) total += result.data_size;
  const std::int64_t now = clock_.now_seconds();
  std::vector<job_result> kept;
  for (auto& result : results) {
    const bool too_old = now - result.finished > kMaxAgeSeconds;
    if (too_old || total > kMaxBytes) {
      helpers::log(LOG_WARNING, "[result_spool]: Результат задачи [%s] удалён из очереди: %s", result.job_id.c_str(),
                   too_old ? "он старше 7 дней" : "очередь больше 512 МиБ");
      total -= result.data_size;
      remove(result.entry);
      continue;
    }
    kept.push_back(std::move(result));
  }
  return kept;
}

std::vector<job_result> result_spool::pending() {
  const std::lock_guard lock(mutex_);
  return load_all();
}

std::optional<job_result> result_spool::find(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  for (auto& result : load_all()) {
    if (result.job_id == job_id) return std::move(result);
  }
  return std::nullopt;
}

void result_spool::recover_interrupted() {
  std::string record;
  {
    const std::lock_guard lock(mutex_);
    // Partial outputs belong to commands that are no longer running.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
      if (entry->path().filename().string().ends_with(kPartialSuffix)) ::unlink(entry->path().c_str());
    }
    if (!helpers::read_whole_file(path_of(kRunning).c_str(), record)) return;
  }
  job_result result;
  std::int64_t started = 0;
  if (models::read_object(record, {{"jobId", result.job_id}, {"deviceId", result.device_id}, {"started", started}}) ||
      result.job_id.empty()) {
    helpers::log(LOG_WARNING, "[result_spool]: Отметка о выполняемой задаче в каталоге [%s] повреждена и удалена",
                 directory_.c_str());
    command_ended();
    return;
  }
  if (!find(result.job_id)) {
    helpers::log(LOG_WARNING,
                 "[result_spool]: Выполнение задачи [%s] прервано остановкой агента; команда не будет выполнена "
                 "повторно, серверу будет отправлен статус Ошибка",
                 result.job_id.c_str());
    result.status = "Ошибка";
    result.data = "Выполнение команды прервано остановкой агента. Команда запущена " + helpers::job_date_text(started) +
                  ", агент запущен снова " + helpers::job_date_text(clock_.now_seconds()) + ".";
    result.output_size = result.data_size = result.data.size();
    (void)store(result);
  }
  command_ended();
}

result_spool& agent_spool() {
  static result_spool spool;
  return spool;
}

}  // namespace services
