/*
 * Starts child programs for tests with posix_spawn and collects how they end. agent_process keeps
 * one running agent binary, lets the test send SIGINT and polls for its status with a deadline.
 * Its destructor kills and reaps the child only if no status was collected. run_to_end spawns any
 * program with stdin from /dev/null and stdout and stderr on pipes, drains both until end of file
 * or the timeout, then reaps it; run_agent_binary puts the agent path in front of the arguments.
 * Both spawn paths use clean_signal_mask, so the child starts with no signals blocked.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "helpers/unique_fd.h"

extern char** environ;

namespace testing_support {
namespace {

// The test may block signals in its own threads; what it starts starts clean.
struct clean_signal_mask {
  // The mask takes effect only because POSIX_SPAWN_SETSIGMASK is set; the empty set alone would be
  // ignored.
  clean_signal_mask() {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  ~clean_signal_mask() { posix_spawnattr_destroy(&attributes); }
  clean_signal_mask(const clean_signal_mask&) = delete;
  clean_signal_mask& operator=(const clean_signal_mask&) = delete;

  // Owned by this object: initialised in the constructor and destroyed in the destructor, which is
  // why copying is deleted.
  posix_spawnattr_t attributes;
};

}  // namespace

agent_process::agent_process() {
  std::string binary = ZAZ_AGENT_BINARY;
  char* argv[] = {binary.data(), nullptr};
  const clean_signal_mask clean;
  // posix_spawn reports failure through its return value, not errno, and uses the path as given,
  // without a PATH search.
  const int error = posix_spawn(&pid_, argv[0], nullptr, &clean.attributes, argv, environ);
  if (error != 0) throw std::runtime_error("cannot start " + std::string(ZAZ_AGENT_BINARY));
}

agent_process::~agent_process() {
  // status_ is set only by wait, so a child that was already reaped is not signalled again;
  // otherwise SIGKILL and a blocking waitpid keep a zombie from outliving the object.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void agent_process::interrupt() const { ::kill(pid_, SIGINT); }

std::optional<int> agent_process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop checks every 20 ms until
    // it ends or the deadline passes; a zero timeout still makes one check.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once stored, status_ is returned at once by later calls, without waiting.
  return status_;
}

// WIFEXITED is false for a child killed by a signal, which then reports -1.
int finished_program::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {

struct pipe_pair {
  helpers::unique_fd read_end;
  helpers::unique_fd write_end;
};

pipe_pair open_pipe() {
  int ends[2];
  // O_CLOEXEC keeps these ends out of other children; the spawned program gets only the dup2
  // copies, which do not carry the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {helpers::unique_fd(ends[0]), helpers::unique_fd(ends[1])};
}

}  // namespace

finished_program run_to_end(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  pipe_pair out = open_pipe();
  pipe_pair err = open_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
  const clean_signal_mask clean;
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, arguments[0], &actions, &clean.attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv.front());
  // The parent's write ends must be closed, or the reads below would never see end of file after
  // the child exits.
  out.write_end.reset();
  err.write_end.reset();

  finished_program finished;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd streams[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
  std::string* targets[2] = {&finished.out, &finished.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // The remaining time is recomputed on each pass, so the timeout bounds the whole run, not each
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With no time left, poll is skipped and the pass counts as a timeout.
    const int ready = left.count() <= 0 ? 0 : ::poll(streams, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout, or a poll error other than EINTR, kills and reaps the child, then throws with
    // what it printed so far.
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error(argv.front() + " did not end in time; printed: " + finished.out + finished.err);
    }
    for (int i = 0; i < 2; ++i) {
      // Ended streams are marked with fd -1, which poll ignores; revents also reports hang-up, so
      // the read below sees end of file.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        targets[i]->append(chunk, static_cast<std::size_t>(got));
      } else {
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  ::waitpid(pid, &finished.status, 0);
  return finished;
}

finished_program run_agent_binary(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {ZAZ_AGENT_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_to_end(argv);
}

}  // namespace testing_support
