#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "helpers/clock.h"

namespace services {

/// The age of what the spool keeps: seconds the device lived through, which a
/// step of the wall clock does not change. Within a boot it is the monotonic
/// clock. Across a reboot the time the device was off counts only from wall
/// clocks the kernel holds synchronised: the last synchronised reading of an
/// earlier boot, and the first of this one, which may come long after the
/// start (a clock battery that died boots in the past until time
/// synchronisation steps it). Until then nothing is credited, so a clock that
/// is wrong by years ages nothing, and a result left for a week of holidays
/// still expires once the clock is synchronised. Kept in the spool's "clock"
/// file, the credit still to come included. Not thread-safe: its owner locks.
class lived_time {
 public:
  explicit lived_time(const helpers::clock& clock) : clock_(clock) {}

  /// Starts from `saved` (the file's content, empty when there is none);
  /// without a usable reading, from `fallback` seconds.
  void start(const std::string& saved, std::int64_t fallback);

  /// Seconds lived now (the time off credited once the clock is synchronised).
  [[nodiscard]] std::int64_t now();

  /// What the file is to hold now.
  [[nodiscard]] std::string reading();

  /// Monotonic seconds now, to time the next save.
  [[nodiscard]] std::int64_t monotonic_now() const { return clock_.monotonic().seconds; }

 private:
  // A reading taken while the wall clock was synchronised: at `wall`, in the
  // boot `boot`, `lived` seconds had been lived.
  struct synchronised_reading {
    std::string boot;
    std::int64_t wall = 0;
    std::int64_t lived = 0;
  };

  [[nodiscard]] std::int64_t lived_at(std::int64_t monotonic) const;
  // Takes a synchronised reading if the clock is synchronised now; the first
  // of a boot credits the time off since the last one of an earlier boot.
  void look_at_wall_clock();

  const helpers::clock& clock_;
  std::string boot_;
  std::int64_t base_monotonic_ = 0;  // at this monotonic reading ...
  std::int64_t base_lived_ = 0;      // ... this much was lived
  std::optional<synchronised_reading> synchronised_;  // the last one, of this boot or an earlier
};

}  // namespace services
