/*
 * Runs code as kLocalUser in forked children. as_local_user forks, drops privileges and returns
 * the step's exit code; local_user_process keeps its child alive after `hold`, sending the result
 * back through a pipe so the parent waits until the child holds what it opened.
 */
#include "local_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

// In the child of a threaded test: system calls only.
bool drop_privileges() {
  // Supplementary groups and the group must be changed before the user, because a process that has
  // given up root cannot change them; the chain stops at the first failure.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kLocalUser, kLocalUser, kLocalUser) == 0 &&
         ::setresuid(kLocalUser, kLocalUser, kLocalUser) == 0;
}

}  // namespace

int as_local_user(const std::function<int()>& step) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // The exit code keeps 8 bits and 255 means the drop failed, so a step returning 255 or -1 (which
  // masks to 255) also reads as -1, while 13 comes back as 13.
  if (child == 0) ::_exit(drop_privileges() ? step() & 0xFF : 255);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

local_user_process::local_user_process(const std::function<int()>& hold) {
  int ready[2];
  // The parent's read blocks until the child writes, so the constructor returns only after `hold`
  // has finished.
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(ready[0]);
    const int held = drop_privileges() ? hold() : -1;
    (void)!::write(ready[1], &held, sizeof held);
    // pause keeps the child, and all it opened and locked, alive until the destructor's SIGKILL.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // A short read, e.g. when the child died before writing, is reported as -1.
  if (::read(ready[0], &held_, sizeof held_) != sizeof held_) held_ = -1;
  ::close(ready[0]);
}

local_user_process::~local_user_process() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace testing_support
