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

/// `seconds` since the epoch as local time in the strftime `format` (a literal
/// of this program, at most 63 characters once formatted). Any thread.
std::string local_time_text(std::int64_t seconds, const char* format) __attribute__((format(strftime, 2, 0)));

/// `seconds` as the agent dates a job's output: local time as
/// "%Y-%m-%dT%H:%M:%S+3:00", the offset literal text whatever the local zone.
inline std::string job_date_text(std::int64_t seconds) { return local_time_text(seconds, "%Y-%m-%dT%H:%M:%S+3:00"); }

}  // namespace helpers
