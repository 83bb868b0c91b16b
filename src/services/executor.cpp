#include "services/executor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/unique_fd.h"
#include "services/spawn_descriptors.h"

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

// The descriptor on which the shell finds its script.
constexpr int kScriptFd = 3;

// The child's descriptors: standard input from /dev/null (a command must not
// wait for a terminal), standard output and error into the pipes, the script
// on descriptor 3, nothing else of the agent's (sockets of other threads
// included).
class spawn_file_actions {
 public:
  spawn_file_actions(int output_fd, int error_fd, int script_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, error_fd, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, script_fd, kScriptFd);
    complete_ = close_descriptors_from(&actions_, kScriptFd + 1);
  }
  ~spawn_file_actions() { posix_spawn_file_actions_destroy(&actions_); }
  spawn_file_actions(const spawn_file_actions&) = delete;
  spawn_file_actions& operator=(const spawn_file_actions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }
  // False when the agent's other descriptors could not all be kept from the child.
  bool complete() const { return complete_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool complete_ = false;
};

// The shell reads its script from descriptor 3 rather than from its argument
// list: the kernel limits one argument to 128 KiB, and a job's command may be
// larger. The script is one line: the shell's own "read" takes it, with no
// process of its own that a task limit or low memory could refuse, and
// succeeds only on the whole line, so a text that cannot be read, or only in
// part, runs nothing and fails with status 126 and a message. The descriptor
// is closed before the command runs, so it sees the same descriptors as it
// would under "sh -c".
constexpr const char* kRunScriptOnFd3 =
    "IFS= read -r zaz_command <&3 || { echo 'Не удалось прочитать текст команды: команда не выполнена' >&2; "
    "exit 126; }; eval \"$zaz_command\" 3<&-";

// The argument vector of the child. The whole command line is the script of
// the shell under timeout, so lists, pipelines and builtins all run under the
// limit; no quoting is needed since nothing parses the outer line. An empty
// command is given to timeout as it is, which answers with its usage error.
std::vector<std::string> command_arguments(bool empty, const time_limit& limit) {
  const std::string duration = std::to_string(limit.duration.count()) + "s";
  if (empty) return {"timeout", duration};
  return {"timeout", "-k", std::to_string(limit.kill_after.count()) + "s", duration, "/bin/sh", "-c", kRunScriptOnFd3};
}

}  // namespace

// An anonymous in-memory file holding `script`, positioned at its start.
helpers::unique_fd script_in_memory(std::string_view script) {
  helpers::unique_fd file(::memfd_create("zaz-command", MFD_CLOEXEC));
  if (!file || !helpers::write_all(file.get(), script).ok() || ::lseek(file.get(), 0, SEEK_SET) != 0) return {};
  return file;
}

namespace {

bool is_blank(const std::string& command) { return command.find_first_not_of(" \t") == std::string::npos; }

// Pipe capacity: a command with much output writes with fewer stops.
constexpr std::size_t kPipeSize = std::size_t{1} << 20;
// One read takes this much at most.
constexpr std::size_t kReadSize = std::size_t{256} << 10;

// One pipe the command writes into and where its bytes go.
struct output_stream {
  int fd;
  output_sink* sink;
  bool open = true;
};

class string_sink final : public output_sink {
 public:
  explicit string_sink(std::string& text) : text_(text) {}
  void append(std::string_view bytes) override { text_.append(bytes); }

 private:
  std::string& text_;
};

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The wait status of the command: when it ignores SIGTERM, the SIGKILL after
// the grace also ends timeout itself; the limit expired all the same.
int command_status(pid_t child, std::chrono::steady_clock::time_point started, const time_limit& limit) {
  const int code = wait_for(child);
  if (WIFSIGNALED(code) && WTERMSIG(code) == SIGKILL && std::chrono::steady_clock::now() - started >= limit.duration) {
    return kTimedOutStatus;
  }
  return code;
}

// Waits for the command (timeout, our direct child) on a thread of its own,
// so that its end is known, and told to the output's sink, the moment it
// comes, however busy the caller still is with output left in the pipe. The
// caller learns of it through descriptor(), readable from then on. Without a
// thread (none could be started) the caller waits once the output has ended.
class command_waiter {
 public:
  command_waiter(pid_t child, std::chrono::steady_clock::time_point started, const time_limit& limit,
                 output_sink& sink)
      : child_(child), started_(started), limit_(limit), ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!ended_) return;
    try {
      thread_ = std::thread([this, &sink] {
        code_ = command_status(child_, started_, limit_);
        try {
          sink.command_ended(*code_);
        } catch (const std::exception& error) {
          helpers::log(LOG_ERR, "[executor]: Непредвиденная ошибка: %s", error.what());
        }
        const std::uint64_t one = 1;
        (void)!::write(ended_.get(), &one, sizeof one);
      });
    } catch (const std::system_error&) {
      ended_.reset();
    }
  }
  ~command_waiter() { (void)code(); }
  command_waiter(const command_waiter&) = delete;
  command_waiter& operator=(const command_waiter&) = delete;

  /// Readable once the command has ended and its sink was told; -1 without a thread.
  [[nodiscard]] int descriptor() const { return ended_.get(); }

  /// The command's wait status, once it has ended.
  int code() {
    if (thread_.joinable()) thread_.join();
    if (!code_) code_ = command_status(child_, started_, limit_);
    return *code_;
  }

 private:
  pid_t child_;
  std::chrono::steady_clock::time_point started_;
  const time_limit& limit_;
  helpers::unique_fd ended_;
  std::optional<int> code_;  // written by the thread, read after it is joined
  std::thread thread_;
};

// Hands what the pipe holds now to the stream's sink; false once it has ended.
bool drain(output_stream& stream, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t got = ::read(stream.fd, buffer.data(), buffer.size());
    if (got > 0) {
      stream.sink->append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;  // drained for now; any other error ends the stream
  }
}

// Collects the output until every pipe reaches its end or the command has
// ended. Background processes the command left behind may hold a pipe open
// for ever; what they write after the command ended is not the command's
// output and must not keep the job pipeline waiting.
void collect_output(std::vector<output_stream>& streams, int command_ended) {
  std::vector<char> buffer(kReadSize);
  for (;;) {
    std::vector<pollfd> watched;
    for (const auto& stream : streams) {
      if (stream.open) watched.push_back({stream.fd, POLLIN, 0});
    }
    if (watched.empty()) return;
    const std::size_t pipes = watched.size();
    if (command_ended >= 0) watched.push_back({command_ended, POLLIN, 0});
    if (::poll(watched.data(), static_cast<nfds_t>(watched.size()), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const bool ended = watched.size() > pipes && watched.back().revents != 0;
    for (auto& stream : streams) {
      if (!stream.open) continue;
      const auto polled = std::find_if(watched.begin(), watched.begin() + static_cast<std::ptrdiff_t>(pipes),
                                       [&](const pollfd& p) { return p.fd == stream.fd; });
      if (ended || polled->revents != 0) stream.open = drain(stream, buffer);
    }
    if (ended) return;
  }
}

}  // namespace

command_result warn_if_failed(command_result result, std::string_view failure) {
  if (result.code != 0) {
    helpers::log(LOG_WARNING, "%.*s. Код [%d]. Сообщение [%s]", static_cast<int>(failure.size()), failure.data(),
                 result.code, result.printed().c_str());
  }
  return result;
}

command_result executor::execute(std::string command) const {
  command_result result;
  string_sink output(result.output);
  result.code = run(std::move(command), output, nullptr);
  return result;
}

int executor::execute(std::string command, output_sink& output) const { return run(std::move(command), output, nullptr); }

command_result executor::query(std::string command) const {
  command_result result;
  string_sink output(result.output);
  string_sink errors(result.errors);
  result.code = run(std::move(command), output, &errors);
  return result;
}

int executor::run(std::string command, output_sink& output, output_sink* errors) const {
  std::erase(command, '\r');
  std::erase(command, '\n');
  // As an argument, the command would have ended at its first NUL byte.
  command.resize(std::strlen(command.c_str()));

  const bool empty = is_blank(command);
  helpers::unique_fd script = script_source_(empty ? std::string() : command + "\n");
  int output_fds[2];
  int error_fds[2] = {-1, -1};
  const bool piped = ::pipe2(output_fds, O_CLOEXEC) == 0;
  helpers::unique_fd read_end(piped ? output_fds[0] : -1);
  helpers::unique_fd write_end(piped ? output_fds[1] : -1);
  const bool error_piped = errors == nullptr || ::pipe2(error_fds, O_CLOEXEC) == 0;
  helpers::unique_fd error_read_end(error_fds[0]);
  helpers::unique_fd error_write_end(error_fds[1]);
  if (!script || !piped || !error_piped) {
    helpers::log(LOG_WARNING, "[executor]: Не удалось вызвать команду %s", command.c_str());
    return -1;
  }
  for (const int fd : {read_end.get(), error_read_end.get()}) {
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }

  std::vector<std::string> arguments = command_arguments(empty, limit_);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const spawn_attributes attributes;
  const spawn_file_actions actions(write_end.get(), error_write_end ? error_write_end.get() : write_end.get(),
                                   script.get());
  pid_t child = 0;
  const auto started = std::chrono::steady_clock::now();
  if (!actions.complete() || posix_spawnp(&child, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0) {
    helpers::log(LOG_WARNING, "[executor]: Не удалось вызвать команду %s", command.c_str());
    return -1;
  }
  // Only the command writes now, so the end of its output is seen.
  write_end.reset();
  error_write_end.reset();
  script.reset();

  std::vector<output_stream> streams{{read_end.get(), &output}};
  if (errors != nullptr) streams.push_back({error_read_end.get(), errors});
  command_waiter waiter(child, started, limit_, output);
  try {
    collect_output(streams, waiter.descriptor());
  } catch (const std::bad_alloc&) {
    // Output beyond memory: keep what fits; closing the pipe ends the writer.
  }
  read_end.reset();
  error_read_end.reset();
  return waiter.code();
}

}  // namespace services
