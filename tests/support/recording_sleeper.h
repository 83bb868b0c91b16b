#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "helpers/sleeper.h"

namespace testing_support {

/// A sleeper that does not sleep: it records every pause asked for and, once
/// `stop_after` pauses have been recorded, answers every further one with
/// "stop" (false), which ends the loop under test.
class recording_sleeper final : public helpers::sleeper {
 public:
  enum class kind { plain, unregistered };
  struct pause {
    kind type;
    std::chrono::seconds duration;
    bool operator==(const pause&) const = default;
  };

  explicit recording_sleeper(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}

  bool sleep(std::chrono::seconds duration) override { return record({kind::plain, duration}); }
  bool sleep_unregistered(std::chrono::seconds duration) override { return record({kind::unregistered, duration}); }

  [[nodiscard]] std::vector<pause> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  /// The durations of the plain pauses, in seconds.
  [[nodiscard]] std::vector<long> plain_seconds() const {
    std::vector<long> seconds;
    for (const auto& p : pauses()) {
      if (p.type == kind::plain) seconds.push_back(static_cast<long>(p.duration.count()));
    }
    return seconds;
  }

 private:
  bool record(pause p) {
    std::lock_guard lock(mutex_);
    if (pauses_.size() >= stop_after_) return false;
    pauses_.push_back(p);
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<pause> pauses_;
  std::size_t stop_after_;
};

}  // namespace testing_support
