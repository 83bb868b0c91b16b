#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/string_helper.h"
#include "helpers/unique_fd.h"
#include "services/executor.h"
#include "services/job_result.h"

namespace services {

/// A job's output as it arrives, kept as it will be sent: up to the part size
/// as text in memory; beyond it compressed as it arrives (zlib level 9, one
/// stream: the bytes the whole output compressed at once gives) into a file
/// of the spool, so memory stays small whatever the command prints. Without a
/// file, or when writing it fails (logged once at LOG_WARNING), the stream is
/// kept in memory instead. Used by the job's thread only.
class output_collector final : public output_sink {
 public:
  /// `spool_file`: the new file the stream goes into once the output is large;
  /// empty: memory.
  explicit output_collector(std::string spool_file = {});
  ~output_collector() override;
  output_collector(const output_collector&) = delete;
  output_collector& operator=(const output_collector&) = delete;

  void append(std::string_view bytes) override;

  /// Ends the output and puts it into `result`: form, output_size, data or
  /// data_file, data_size. The file, when there is one, is flushed to disk and
  /// then belongs to `result`.
  void finish(job_result& result);

 private:
  void start_compressing();
  void keep(std::string_view piece);
  void move_stream_to_memory();

  std::string plain_;
  std::uint64_t output_size_ = 0;
  std::unique_ptr<helpers::deflater> deflater_;
  std::string file_path_;
  helpers::unique_fd file_;
  std::uint64_t file_size_ = 0;
  std::string stream_;  // the compressed stream, when kept in memory
  bool finished_ = false;
};

}  // namespace services
