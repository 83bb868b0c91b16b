#pragma once

#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/unique_fd.h"

namespace testing_support {

/// One record received on /dev/log.
struct log_record {
  int severity = 0;  // LOG_ERR, LOG_INFO, ...
  std::string text;  // the message after "ident: "
  bool operator==(const log_record&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const log_record& record) {
    return out << "{" << record.severity << ", \"" << record.text << "\"}";
  }
};

/// Binds a unix datagram socket at /dev/log (inside the test bed) and records
/// what the code under test, in this process or in a child, sends to syslog.
class syslog_capture {
 public:
  syslog_capture();
  ~syslog_capture();
  syslog_capture(const syslog_capture&) = delete;
  syslog_capture& operator=(const syslog_capture&) = delete;

  [[nodiscard]] std::vector<log_record> records() const;
  /// The records whose text starts with `prefix`, such as "[binding_service]".
  [[nodiscard]] std::vector<log_record> records(std::string_view prefix) const;
  /// The texts of records with the given severity.
  [[nodiscard]] std::vector<std::string> texts(int severity) const;
  /// All texts, whatever their severity.
  [[nodiscard]] std::vector<std::string> texts() const;
  [[nodiscard]] bool contains(int severity, const std::string& text) const;
  [[nodiscard]] std::size_t count(int severity, const std::string& text) const;
  /// Waits until a record with this exact text has arrived; false after the timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout);
  /// Waits until a record whose text starts with `prefix` arrived; returns it.
  std::optional<log_record> wait_for_prefix(const std::string& prefix,
                                            std::chrono::milliseconds timeout);
  /// Lets records already in flight arrive, then forgets every record.
  void clear();
  /// Lets records already sent by this process arrive.
  void settle() const;

 private:
  void receive();

  helpers::unique_fd socket_;
  helpers::unique_fd stop_pipe_read_;
  helpers::unique_fd stop_pipe_write_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  mutable std::uint64_t markers_sent_ = 0;
  std::uint64_t markers_seen_ = 0;
  std::vector<log_record> records_;
  std::thread receiver_;
};

/// The capture shared by every test of a test binary: created on first use.
syslog_capture& captured_log();

}  // namespace testing_support
