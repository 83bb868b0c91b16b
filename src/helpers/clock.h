#pragma once

#include <cstdint>
#include <string>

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

/// `seconds` since the epoch as local time, "%Y-%m-%dT%H:%M:%S+3:00": the
/// offset is literal text, whatever the local zone. Any thread.
std::string local_time_text(std::int64_t seconds);

}  // namespace helpers
