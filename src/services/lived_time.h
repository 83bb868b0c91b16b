#pragma once

#include <cstdint>
#include <string>

#include "helpers/clock.h"

namespace services {

/// The age of what the spool keeps: seconds the device lived through, which a
/// step of the wall clock does not change. Within a boot it is the monotonic
/// clock. Across a reboot the time the device was off counts only when both
/// wall-clock readings are plausible (no earlier than the day the agent was
/// built: a clock battery that died gives a date in the past): a result left
/// for a week of holidays still expires, while a clock that jumps by years
/// ages nothing. Kept in the spool's "clock" file.
class lived_time {
 public:
  explicit lived_time(const helpers::clock& clock) : clock_(clock) {}

  /// Starts from `saved` (the file's content, empty when there is none);
  /// without a usable reading, from `fallback` seconds.
  void start(const std::string& saved, std::int64_t fallback);

  /// Seconds lived now.
  [[nodiscard]] std::int64_t now() const;

  /// What the file is to hold now.
  [[nodiscard]] std::string reading() const;

  /// Monotonic seconds now, to time the next save.
  [[nodiscard]] std::int64_t monotonic_now() const { return clock_.monotonic().seconds; }

 private:
  const helpers::clock& clock_;
  std::string boot_;
  std::int64_t base_monotonic_ = 0;  // at this monotonic reading ...
  std::int64_t base_lived_ = 0;      // ... this much was lived
};

}  // namespace services
