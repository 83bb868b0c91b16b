#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/file_operations.h"
#include "helpers/string_helper.h"
#include "helpers/unique_fd.h"
#include "services/executor.h"
#include "services/job_result.h"

namespace services {

/// A job's output as it arrives, kept as it will be sent: up to the part size
/// as text in memory; beyond it compressed as it arrives (zlib level 9, one
/// stream: the bytes the whole output compressed at once gives) into a file
/// of the spool, written a megabyte at a time, so memory stays small whatever
/// the command prints.
///
/// The output is cut when the file would outgrow its budget (the spool's
/// bound), when the disk refuses a write, or, without a file, when the stream
/// outgrows 16 MiB of memory: what was kept stays, a last line says that the
/// output was cut and why, the stream ends whole, and a LOG_WARNING names the
/// job. A stream whose file failed ends in memory: the file holds its start,
/// `data` the rest. Used by one thread.
class output_collector final : public output_sink {
 public:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  /// `spool_file`: the new file the stream goes into once the output is large
  /// (empty: memory); `budget`: the bytes it may take.
  /// `on_cut` hears why the output was cut, when it is.
  explicit output_collector(std::string job_id = {}, std::string spool_file = {}, std::uint64_t budget = kUnlimited,
                            helpers::file_operations& files = helpers::real_file_operations(),
                            std::function<void(const std::string&)> on_cut = {});
  ~output_collector() override;
  output_collector(const output_collector&) = delete;
  output_collector& operator=(const output_collector&) = delete;

  void append(std::string_view bytes) override;

  /// Whether the output is compressed (it outgrew the part size).
  [[nodiscard]] bool compressed() const { return deflater_ != nullptr; }
  /// Bytes the command printed so far.
  [[nodiscard]] std::uint64_t output_size() const { return output_size_; }

  /// Keeps nothing more: the output ends with a line saying it was cut, and
  /// why (`why` completes "Вывод команды обрезан: ").
  void cut(const std::string& why);

  /// Ends the output and puts it into `result`: form, output_size, data and
  /// data_file, data_size. The file, flushed to disk, then belongs to `result`.
  void finish(job_result& result);

  /// Removes the file, if any; nothing is kept.
  void discard();

 private:
  void feed(std::string_view bytes);
  void start_compressing();
  void keep(std::string_view piece);
  void write_pending();

  std::string job_id_;
  std::string file_path_;
  std::uint64_t budget_;
  helpers::file_operations& files_;
  std::string plain_;
  std::uint64_t output_size_ = 0;
  bool ends_with_line_break_ = true;
  std::unique_ptr<helpers::deflater> deflater_;
  helpers::unique_fd file_;
  bool file_failed_ = false;
  std::uint64_t file_size_ = 0;
  std::string pending_;  // compressed bytes not yet in the file
  bool cut_ = false;
  std::function<void(const std::string&)> on_cut_;
  std::string note_;        // the cut's note, until it is fed
  bool writing_ = false;    // within keep(): a feed is under way
  bool finishing_ = false;  // the stream is being ended
  bool owns_file_ = false;
};

}  // namespace services
