#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

/// How a program run to its end finished, and what it printed.
struct finished_program {
  int status = -1;  ///< the raw wait status
  std::string out;
  std::string err;
  /// The exit status, or -1 when it did not exit normally.
  [[nodiscard]] int exit_code() const;
};

/// Runs `argv` (its first element looked up on PATH) with standard input from
/// /dev/null until it ends, collecting both outputs. Throws std::runtime_error
/// when it cannot be started or has not ended within `timeout` (it is killed).
finished_program run_to_end(const std::vector<std::string>& argv,
                            std::chrono::seconds timeout = std::chrono::seconds(90));

/// The agent binary with `arguments`, run to its end.
finished_program run_agent_binary(const std::vector<std::string>& arguments);

}  // namespace testing_support
