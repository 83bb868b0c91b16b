#include "services/output_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "models/server_settings.h"

namespace services {
namespace {

constexpr std::size_t kPlainLimit = static_cast<std::size_t>(models::kOutputPartSize);

}  // namespace

output_collector::output_collector(std::string spool_file) : file_path_(std::move(spool_file)) {}

output_collector::~output_collector() {
  if (file_ && !finished_) ::unlink(file_path_.c_str());
}

void output_collector::append(std::string_view bytes) {
  output_size_ += bytes.size();
  if (!deflater_) {
    if (plain_.size() + bytes.size() <= kPlainLimit) {
      plain_.append(bytes);
      return;
    }
    start_compressing();
  }
  (void)deflater_->feed(bytes, [this](std::string_view piece) { keep(piece); });
}

void output_collector::start_compressing() {
  deflater_ = std::make_unique<helpers::deflater>(9);
  if (!file_path_.empty()) {
    file_.reset(::open(file_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file_) {
      helpers::log(LOG_WARNING, "[result_spool]: Не удалось создать файл [%s]: %s. Вывод задачи хранится в памяти",
                   file_path_.c_str(), helpers::error_text(errno).c_str());
    }
  }
  // What was kept as text becomes the start of the stream.
  std::string text;
  text.swap(plain_);
  (void)deflater_->feed(text, [this](std::string_view piece) { keep(piece); });
}

void output_collector::keep(std::string_view piece) {
  if (file_) {
    if (helpers::write_all(file_.get(), piece)) {
      file_size_ += piece.size();
      return;
    }
    const int error = errno;
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось записать файл [%s]: %s. Вывод задачи хранится в памяти",
                 file_path_.c_str(), helpers::error_text(error).c_str());
    move_stream_to_memory();
  }
  stream_.append(piece);
}

// Writing the spool failed (a full disk, say): the part already written is
// read back and the file removed, and the stream goes on in memory.
void output_collector::move_stream_to_memory() {
  // Opened for reading too, so that what it holds can come back.
  if (!helpers::read_at(file_.get(), 0, file_size_, stream_)) {
    throw std::runtime_error("the spooled output cannot be read back");
  }
  file_.reset();
  ::unlink(file_path_.c_str());
}

void output_collector::finish(job_result& result) {
  finished_ = true;
  result.output_size = output_size_;
  if (!deflater_) {
    result.form = output_form::plain;
    result.data_size = plain_.size();
    result.data = std::move(plain_);
    return;
  }
  if (!deflater_->finish({}, [this](std::string_view piece) { keep(piece); })) {
    result.form = output_form::lost;
    if (file_) ::unlink(file_path_.c_str());
    return;
  }
  result.form = output_form::compressed;
  if (file_ && ::fsync(file_.get()) != 0) {
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось записать файл [%s]: %s. Вывод задачи хранится в памяти",
                 file_path_.c_str(), helpers::error_text(errno).c_str());
    move_stream_to_memory();
  }
  if (file_) {
    file_.reset();
    result.data_file = file_path_;
    result.data_size = file_size_;
  } else {
    result.data_size = stream_.size();
    result.data = std::move(stream_);
  }
}

}  // namespace services
