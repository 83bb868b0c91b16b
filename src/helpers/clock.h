#pragma once

#include <cstdint>

namespace helpers {

/// Where the agent reads the wall clock, so that tests can set the time.
class clock {
 public:
  virtual ~clock() = default;
  /// Seconds since the epoch.
  [[nodiscard]] virtual std::int64_t now_seconds() const = 0;
};

/// The system's wall clock. Any thread.
const clock& system_clock();

}  // namespace helpers
