#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace testing_support {

/// The real agent binary, started as a child of the test (inside the test bed,
/// so it finds the stubs, the syslog capture and the development server).
/// Killed on destruction if still running.
class agent_process {
 public:
  agent_process();
  ~agent_process();
  agent_process(const agent_process&) = delete;
  agent_process& operator=(const agent_process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void interrupt() const;  // SIGINT
  /// The raw wait status once it has ended, or nullopt when `timeout` passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support
