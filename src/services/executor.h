#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "helpers/unique_fd.h"

namespace services {

/// The wait status of a command stopped by the time limit: timeout's exit status 124.
inline constexpr int kTimedOutStatus = 124 << 8;

/// The result of one command.
struct command_result {
  /// The raw wait status: exit status s gives s * 256; 31744 when the time limit
  /// expired (timeout's 124); -1 when the command could not be started.
  int code = -1;
  /// Everything the command wrote to standard output and standard error, in
  /// order of arrival, byte for byte (NUL bytes included); empty when not
  /// started. For a query, standard output alone.
  std::string output;
  /// For a query, what the command wrote to standard error; otherwise empty.
  std::string errors;

  /// Everything the command printed, standard error last: what a message
  /// about its failure shows.
  [[nodiscard]] std::string printed() const { return output + errors; }
};

/// `result`, after a LOG_WARNING "<failure>. Код [<code>]. Сообщение [<what the
/// command printed>]" when its code is not 0: how the agent reports a command
/// of its own that failed.
command_result warn_if_failed(command_result result, std::string_view failure);

/// Where a command's output goes as it arrives.
class output_sink {
 public:
  virtual ~output_sink() = default;
  /// Takes the next bytes. May throw std::bad_alloc, which ends the collection
  /// (the command then runs on without its output being read).
  virtual void append(std::string_view bytes) = 0;
  /// The command has ended with the wait status `code` (as execute() returns
  /// it); what it printed may still be in the pipe and follows. Called once,
  /// the moment the end is seen, when it is seen before the output's end.
  virtual void command_ended(int /*code*/) {}
};

/// How long a command may run, and the grace after which a command that
/// ignores the SIGTERM of the limit is killed.
struct time_limit {
  std::chrono::seconds duration = std::chrono::hours(3);
  std::chrono::seconds kill_after = std::chrono::minutes(1);
};

/// Where the shell of a command reads the command's text: a readable
/// descriptor holding `script` (one line) from its start; an empty one when it
/// cannot be made.
using script_source = helpers::unique_fd (*)(std::string_view script);

/// The script as an anonymous in-memory file: what commands run with.
helpers::unique_fd script_in_memory(std::string_view script);

/// Runs shell command lines to completion under a time limit. The agent's only
/// way of running external programs. Stateless: any instance, from any thread.
class executor {
 public:
  executor() = default;
  /// Tests pass a short limit so that the limit itself is tested in seconds,
  /// and a script source that fails as a refused read would.
  explicit executor(time_limit limit, script_source source = script_in_memory)
      : limit_(std::move(limit)), script_source_(source) {}

  /// Removes every CR and LF from `command`, then runs it as the script of
  /// /bin/sh under "timeout" with standard error joined to standard output,
  /// and blocks until the command has ended. The whole command line (lists,
  /// pipelines, builtins, assignments) runs under the limit, whatever its
  /// length; a command killed after the grace counts as timed out (31744) as
  /// well. The result is returned whatever the command does; a command that
  /// cannot be started gives code -1 after a LOG_WARNING; one whose text the
  /// shell cannot read whole runs nothing and gives 126 * 256 with a message
  /// saying so. An empty or blank command (spaces, tabs, line breaks) gives
  /// timeout's usage error. Text after a NUL byte is not part of the command.
  /// For the server's jobs.
  [[nodiscard]] command_result execute(std::string command) const;

  /// The same, with the output handed to `output` as it arrives instead of
  /// collected; returns the code.
  [[nodiscard]] int execute(std::string command, output_sink& output) const;

  /// The same, but with standard error kept apart in `errors`, so that a
  /// warning a tool prints there cannot shift what is parsed from its output.
  /// For the agent's own queries.
  [[nodiscard]] command_result query(std::string command) const;

 private:
  /// Runs the command; standard error goes to `errors`, or joins `output` when null.
  int run(std::string command, output_sink& output, output_sink* errors) const;

  time_limit limit_;
  script_source script_source_ = script_in_memory;
};

}  // namespace services
