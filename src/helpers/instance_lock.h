#pragma once

#include <sys/types.h>

#include <string>

#include "helpers/file_operations.h"
#include "helpers/unique_fd.h"

namespace helpers {

/// Where the agent holds its single-instance lock: a directory only root can
/// enter (0700), so no user can open the lock, let alone hold it. The file
/// "/run/zaz-aradud-edera.lock" of earlier versions, which anyone could open,
/// is neither used nor read.
inline constexpr const char* kInstanceLockDirectory = "/run/zaz-aradud-edera";
inline constexpr const char* kInstanceLockFile = "instance.lock";

/// One agent at a time: a write lock on a file, held for the life of the
/// process (the kernel lets it go however the process ends). A second agent
/// started by hand would otherwise take the running job's marker for a crash,
/// remove its output and poll alongside the first. The lock belongs to the
/// open file itself (an open-file-description lock), so closing another
/// descriptor of the same file elsewhere in the agent cannot drop it; the
/// holder writes its PID into the file, which only root can write.
class instance_lock {
 public:
  explicit instance_lock(std::string directory = kInstanceLockDirectory, file_operations& files = real_file_operations())
      : directory_(std::move(directory)), files_(&files) {}

  /// Takes the lock, making the directory (0700) and the file (0600) when
  /// missing and narrowing them when found looser. 0; EAGAIN when another
  /// process holds it (holder() names it); otherwise the errno of the step
  /// that failed (EPERM: the directory or file is not the agent's own).
  [[nodiscard]] io_result take();

  /// The PID of the agent holding the lock; 0 when none does, or when the
  /// directory or file is not root's alone (then nothing in it is believed).
  /// Takes nothing: for the self-check and a second agent's message.
  [[nodiscard]] pid_t holder() const;

 private:
  [[nodiscard]] std::string file_path() const { return directory_ + "/" + kInstanceLockFile; }

  std::string directory_;
  file_operations* files_;
  unique_fd file_;
};

}  // namespace helpers
