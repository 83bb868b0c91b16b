#include "services/executor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "helpers/log.h"
#include "helpers/unique_fd.h"

extern char** environ;

namespace services {
namespace {

// The spawn attributes a command starts with: a clean signal mask and default
// dispositions, since the agent blocks SIGINT and SIGPIPE in all its threads.
class spawn_attributes {
 public:
  spawn_attributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~spawn_attributes() { posix_spawnattr_destroy(&attributes_); }
  spawn_attributes(const spawn_attributes&) = delete;
  spawn_attributes& operator=(const spawn_attributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The child's descriptors: standard input from /dev/null (a command must not
// wait for a terminal), standard output and error into the pipe, nothing else
// of the agent's (sockets of other threads included).
class spawn_file_actions {
 public:
  explicit spawn_file_actions(int pipe_write_end) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, pipe_write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, pipe_write_end, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  ~spawn_file_actions() { posix_spawn_file_actions_destroy(&actions_); }
  spawn_file_actions(const spawn_file_actions&) = delete;
  spawn_file_actions& operator=(const spawn_file_actions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The argument vector of the child. The whole command line is the script of
// "/bin/sh -c" under timeout, so lists, pipelines and builtins all run under
// the limit; no quoting is needed since nothing parses the outer line. An empty
// command is given to timeout as it is, which answers with its usage error.
std::vector<std::string> command_arguments(const std::string& command, const time_limit& limit) {
  const std::string duration = std::to_string(limit.duration.count()) + "s";
  if (command.empty()) return {"timeout", duration};
  return {"timeout", "-k", std::to_string(limit.kill_after.count()) + "s", duration, "/bin/sh", "-c", command};
}

// Pipe capacity and read size: a command with much output writes and the
// agent reads in few large steps.
constexpr std::size_t kPipeSize = std::size_t{1} << 20;

enum class read_status { more, end_of_output };

// The output as it grows: bytes are read straight into the string's spare
// room, which is zero-filled once when the string grows, not on every read.
class output_buffer {
 public:
  explicit output_buffer(std::string& text) : text_(text) {}
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;
  ~output_buffer() {
    text_.resize(used_);
    if (used_ < kFirstRoom) text_.shrink_to_fit();  // most commands print a line or two
  }

  // Reads what the pipe holds now.
  read_status read_available(int fd) {
    for (;;) {
      if (used_ == text_.size()) text_.resize(std::max(kFirstRoom, 2 * text_.size()));
      const ssize_t got = ::read(fd, text_.data() + used_, text_.size() - used_);
      if (got > 0) {
        used_ += static_cast<std::size_t>(got);
        continue;
      }
      if (got == 0) return read_status::end_of_output;
      if (errno == EINTR) continue;
      return read_status::more;  // EAGAIN: drained for now
    }
  }

 private:
  static constexpr std::size_t kFirstRoom = 65536;

  std::string& text_;
  std::size_t used_ = 0;
};

// Collects the output until the pipe reaches its end or the command (timeout,
// our direct child) has ended. Background processes the command left behind
// may hold the pipe open for ever; what they write after the command ended is
// not the command's output and must not keep the job pipeline waiting.
void collect_output(int pipe_read_end, pid_t child, std::string& output) {
  output_buffer buffer(output);
  // Called directly: the C library of Debian 12 declares pidfd_open without C linkage.
  helpers::unique_fd child_exit(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  for (;;) {
    pollfd watched[2] = {{pipe_read_end, POLLIN, 0}, {child_exit.get(), POLLIN, 0}};
    const int count = child_exit ? 2 : 1;
    if (::poll(watched, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0 && buffer.read_available(pipe_read_end) == read_status::end_of_output) {
      return;
    }
    if (count == 2 && watched[1].revents != 0) {
      (void)buffer.read_available(pipe_read_end);
      return;
    }
  }
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

command_result executor::execute(std::string command) const {
  command_result result;
  std::erase(command, '\r');
  std::erase(command, '\n');

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    helpers::log(LOG_WARNING, "[executor]: Не удалось вызвать команду %s", command.c_str());
    return result;
  }
  helpers::unique_fd read_end(pipe_fds[0]);
  helpers::unique_fd write_end(pipe_fds[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  // A larger pipe lets a command with much output write with fewer stops.
  ::fcntl(read_end.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));

  std::vector<std::string> arguments = command_arguments(command, limit_);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const spawn_attributes attributes;
  const spawn_file_actions actions(write_end.get());
  pid_t child = 0;
  const auto started = std::chrono::steady_clock::now();
  if (posix_spawnp(&child, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0) {
    helpers::log(LOG_WARNING, "[executor]: Не удалось вызвать команду %s", command.c_str());
    return result;
  }
  write_end.reset();  // only the command writes now, so the end of output is seen

  try {
    collect_output(read_end.get(), child, result.output);
  } catch (const std::bad_alloc&) {
    // Output beyond memory: keep what fits; closing the pipe ends the writer.
  }
  read_end.reset();
  result.code = wait_for(child);
  // When the command ignores SIGTERM, the SIGKILL after the grace also ends
  // timeout itself; the limit expired all the same.
  if (WIFSIGNALED(result.code) && WTERMSIG(result.code) == SIGKILL &&
      std::chrono::steady_clock::now() - started >= limit_.duration) {
    result.code = kTimedOutStatus;
  }
  return result;
}

}  // namespace services
