#include "services/output_collector.h"

#include <cerrno>

#include "helpers/error_text.h"
#include "helpers/log.h"
#include "models/server_settings.h"

namespace services {
namespace {

// Marks the stream as being written while it lives.
class writing_scope {
 public:
  explicit writing_scope(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~writing_scope() { flag_ = was_; }
  writing_scope(const writing_scope&) = delete;
  writing_scope& operator=(const writing_scope&) = delete;

 private:
  bool& flag_;
  bool was_;
};

constexpr std::size_t kPlainLimit = static_cast<std::size_t>(models::kOutputPartSize);
// A text past this is likely to be large.
constexpr std::size_t kLargeText = std::size_t{64} << 10;
// The stream reaches the file this much at a time: few writes, little memory.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// Without a file, the stream is cut beyond this.
constexpr std::size_t kMemoryLimit = std::size_t{16} << 20;

}  // namespace

output_collector::output_collector(std::string job_id, std::string spool_file, std::uint64_t budget,
                                   helpers::file_operations& files, std::function<void(const std::string&)> on_cut)
    : job_id_(std::move(job_id)),
      file_path_(std::move(spool_file)),
      budget_(budget),
      files_(files),
      on_cut_(std::move(on_cut)) {}

output_collector::~output_collector() {
  if (owns_file_) (void)files_.unlink(file_path_);
}

void output_collector::append(std::string_view bytes) {
  output_size_ += bytes.size();
  if (cut_ || bytes.empty()) return;
  ends_with_line_break_ = bytes.back() == '\n';
  feed(bytes);
}

void output_collector::feed(std::string_view bytes) {
  if (!deflater_ && plain_.size() + bytes.size() <= kPlainLimit) {
    // Room for the whole text at once spares the copies of growing it by
    // doubling; pages never written are never taken.
    if (plain_.size() >= kLargeText && plain_.capacity() < kPlainLimit) plain_.reserve(kPlainLimit);
    plain_.append(bytes);
    return;
  }
  if (!deflater_) start_compressing();
  (void)deflater_->feed(bytes, [this](std::string_view piece) { keep(piece); });
  // A cut found while the stream was written: the note follows what was fed.
  if (!note_.empty()) {
    const std::string note = std::move(note_);
    note_.clear();
    (void)deflater_->feed(note, [this](std::string_view piece) { keep(piece); });
  }
}

void output_collector::start_compressing() {
  deflater_ = std::make_unique<helpers::deflater>(9);
  if (!file_path_.empty()) {
    const helpers::io_result created = files_.create(file_path_, file_);
    owns_file_ = created.ok();
    if (!created.ok()) {
      file_failed_ = true;
      helpers::log(LOG_WARNING, "[result_spool]: Не удалось создать файл [%s]: %s. Вывод задачи хранится в памяти",
                   file_path_.c_str(), helpers::error_text(created.error).c_str());
    }
  }
  // What was kept as text becomes the start of the stream.
  std::string text;
  text.swap(plain_);
  (void)deflater_->feed(text, [this](std::string_view piece) { keep(piece); });
}

void output_collector::keep(std::string_view piece) {
  const writing_scope writing(writing_);
  pending_.append(piece);
  if (file_ && !file_failed_) {
    if (pending_.size() >= kChunk) write_pending();
  } else if (pending_.size() > kMemoryLimit && !cut_) {
    cut("вывод не помещается в памяти агента");
  }
}

// What is written stays: on a refusal the file is cut back to its last whole
// write and the rest of the stream stays in memory, ending soon (cut here).
// The budget is checked before a write: the write that finds it reached
// still goes, with the note after it, so the file ends at most a chunk and a
// line beyond it.
void output_collector::write_pending() {
  if (!cut_ && file_size_ + pending_.size() > budget_) cut("очередь результатов заполнена (512 МиБ)");
  const helpers::io_result written = files_.append(file_.get(), pending_);
  if (written.ok()) {
    file_size_ += pending_.size();
    pending_.clear();
    return;
  }
  (void)files_.truncate(file_.get(), static_cast<off_t>(file_size_));
  file_failed_ = true;
  if (!cut_) cut("не удалось записать вывод на диск: " + helpers::error_text(written.error));
}

// Called while the stream is being written too: the note is fed once the
// feed under way has returned.
void output_collector::cut(const std::string& why) {
  if (cut_ || finishing_) return;
  helpers::log(LOG_WARNING, "[result_spool]: Вывод задачи [%s] обрезан: %s", job_id_.c_str(), why.c_str());
  cut_ = true;
  if (on_cut_) on_cut_(why);
  note_ = std::string(ends_with_line_break_ ? "" : "\n") + "Вывод команды обрезан: " + why + ".";
  if (!writing_) {
    const std::string note = std::move(note_);
    note_.clear();
    feed(note);
  }
}

void output_collector::finish(job_result& result) {
  if (!deflater_) {
    result.form = output_form::plain;
    result.output_size = output_size_;
    result.data_size = plain_.size();
    result.data = std::move(plain_);
    return;
  }
  // What is written from here on completes a whole stream: a refused write
  // keeps the rest in memory and cuts nothing.
  finishing_ = true;
  const bool whole = deflater_->finish({}, [this](std::string_view piece) { keep(piece); });
  result.output_size = output_size_;
  if (!whole) {
    result.form = output_form::lost;
    discard();
    return;
  }
  result.form = output_form::compressed;
  if (file_ && !file_failed_ && !pending_.empty()) write_pending();
  if (file_ && !file_failed_) {
    const helpers::io_result synced = files_.sync(file_.get());
    if (!synced.ok()) {
      helpers::log(LOG_WARNING, "[result_spool]: Не удалось записать файл [%s]: %s", file_path_.c_str(),
                   helpers::error_text(synced.error).c_str());
    }
  }
  file_.reset();
  if (owns_file_ && file_size_ > 0) {
    result.data_file = file_path_;
    owns_file_ = false;
  } else {
    discard();
  }
  result.data_size = file_size_ + pending_.size();
  result.data = std::move(pending_);
}

void output_collector::discard() {
  file_.reset();
  if (owns_file_) (void)files_.unlink(file_path_);
  owns_file_ = false;
  file_size_ = 0;
}

}  // namespace services
