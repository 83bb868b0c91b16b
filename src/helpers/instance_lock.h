#pragma once

#include <sys/types.h>

#include <string>

#include "helpers/unique_fd.h"

namespace helpers {

/// Where the agent holds its single-instance lock.
inline constexpr const char* kInstanceLockPath = "/run/zaz-aradud-edera.lock";

/// One agent at a time: a write lock on a file, held for the life of the
/// process (the kernel lets it go however the process ends). A second agent
/// started by hand would otherwise take the running job's marker for a crash,
/// remove its output and poll alongside the first.
class instance_lock {
 public:
  explicit instance_lock(std::string path = kInstanceLockPath) : path_(std::move(path)) {}

  /// Takes the lock; false when another process holds it (holder() names it)
  /// or the file cannot be opened (errno tells why, holder() is 0).
  [[nodiscard]] bool take();

  /// The PID of the process holding the lock; 0 when none does or the file
  /// cannot be read. Takes nothing: for the self-check.
  [[nodiscard]] pid_t holder() const;

 private:
  std::string path_;
  unique_fd file_;
};

}  // namespace helpers
