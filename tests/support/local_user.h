#pragma once

#include <sys/types.h>

#include <functional>

namespace testing_support {

/// A student's account on the device: no privileges, no groups.
inline constexpr uid_t kLocalUser = 65534;

/// Runs `step` in a child process that has dropped to kLocalUser (user, group,
/// no supplementary groups, as "setpriv --reuid=65534 --regid=65534
/// --clear-groups" does) and returns what it returned (an errno, say), or -1
/// when the child could not drop its privileges or did not exit.
int as_local_user(const std::function<int()>& step);

/// A process of kLocalUser that runs `hold` (to open and lock files) and then
/// keeps everything it holds until the object goes: it is killed then.
class local_user_process {
 public:
  explicit local_user_process(const std::function<int()>& hold);
  ~local_user_process();
  local_user_process(const local_user_process&) = delete;
  local_user_process& operator=(const local_user_process&) = delete;

  /// What `hold` returned; -1 when the process could not drop its privileges.
  [[nodiscard]] int held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int held_ = -1;
};

}  // namespace testing_support
