#include "helpers/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

namespace helpers {
namespace {

// A holder writes its PID right after it took the lock: a reader that comes in
// between sees no PID, or its predecessor's, for a moment.
constexpr int kPidReadAttempts = 50;
constexpr auto kPidReadPause = std::chrono::milliseconds(2);

flock whole_file(short type) {
  flock region{};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  return region;
}

io_result failed() { return {errno}; }

// Whether `fd` is the agent's own and no one else may open it.
bool agents_alone(int fd) {
  struct stat facts {};
  return ::fstat(fd, &facts) == 0 && facts.st_uid == ::geteuid() && (facts.st_mode & 077) == 0;
}

// The PID the holder wrote, or 0.
pid_t written_pid(int fd) {
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return 0;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || end == text || (end != text + got && *end != '\n')) return 0;
  return pid;
}

// Whether `fd` (-1: none) is a file the agent made as it makes its lock file.
bool agents_own(int fd) {
  struct stat facts {};
  return fd >= 0 && ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_uid == ::geteuid() &&
         (facts.st_mode & 07777) == 0600;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

io_result instance_lock::take() {
  // The agent may be started without systemd, which would otherwise make it.
  if (const io_result made = files_->make_directory(directory_, 0700); !made.ok() && made.error != EEXIST) return made;
  const unique_fd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return failed();
  struct stat facts {};
  if (::fstat(directory.get(), &facts) != 0) return failed();
  if (facts.st_uid != ::geteuid()) return {EPERM};
  // Made looser by hand: from now on no user gets in, not even through a
  // directory they opened before.
  if ((facts.st_mode & 07777) != 0700) {
    if (const io_result narrowed = files_->change_mode(directory.get(), 0700); !narrowed.ok()) return narrowed;
  }

  unique_fd file(::openat(directory.get(), kInstanceLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  const bool missing = !file && errno == ENOENT;
  if (!file && !missing && errno != ELOOP) return failed();
  if (!missing && !agents_own(file.get())) {
    // Anyone may have opened, and may hold, a file that was open to all (or a
    // link): a new one takes its place. No agent ever locked such a file.
    file.reset();
    if (const io_result removed = files_->unlink(file_path()); !removed.ok()) return removed;
  }
  if (!file) {
    const io_result created = files_->create(file_path(), file);
    // Another agent starting this very moment made it first.
    if (created.error == EEXIST) file.reset(::openat(directory.get(), kInstanceLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return created.ok() ? failed() : created;
    if (!agents_own(file.get())) return {EAGAIN};
  }

  flock region = whole_file(F_WRLCK);
  if (::fcntl(file.get(), F_OFD_SETLK, &region) != 0) return {errno == EACCES ? EAGAIN : errno};
  // The lock does not tell who holds it (an open file has no PID): the file does.
  if (files_->truncate(file.get(), 0).ok()) (void)files_->append(file.get(), std::to_string(::getpid()) + "\n");
  file_ = std::move(file);
  return {};
}

pid_t instance_lock::holder() const {
  const unique_fd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory || !agents_alone(directory.get())) return 0;
  const unique_fd file(::openat(directory.get(), kInstanceLockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || !agents_alone(file.get())) return 0;
  for (int attempt = 0; attempt < kPidReadAttempts; ++attempt) {
    flock region = whole_file(F_WRLCK);
    if (::fcntl(file.get(), F_OFD_GETLK, &region) != 0 || region.l_type == F_UNLCK) return 0;
    const pid_t pid = written_pid(file.get());
    if (pid > 0 && alive(pid)) return pid;
    std::this_thread::sleep_for(kPidReadPause);
  }
  return 0;
}

}  // namespace helpers
