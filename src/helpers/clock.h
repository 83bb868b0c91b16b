#pragma once

#include <cstdint>
#include <string>

namespace helpers {

/// A reading of the time that passes whatever the wall clock does: seconds
/// since the boot it belongs to (suspended time included), and that boot.
struct monotonic_reading {
  std::string boot_id{};
  std::int64_t seconds = 0;
};

/// Where the agent reads its clocks, so that tests can set the time. The wall
/// clock dates things (texts, the records of the server); the monotonic clock
/// measures every pause, cadence and age, since the wall clock may step by
/// years (a device whose clock battery died boots in the past, and time
/// synchronisation then steps it forward).
class clock {
 public:
  virtual ~clock() = default;
  /// Wall-clock seconds since the epoch.
  [[nodiscard]] virtual std::int64_t now_seconds() const = 0;
  /// The monotonic clock.
  [[nodiscard]] virtual monotonic_reading monotonic() const = 0;
  /// Whether the kernel holds the wall clock synchronised (time
  /// synchronisation has set it since the boot and still keeps it): only
  /// then does the wall clock say how long the device was switched off.
  [[nodiscard]] virtual bool synchronised() const = 0;
};

/// The system's clocks: the wall clock, CLOCK_BOOTTIME with the kernel's boot
/// id, and the kernel's synchronisation state (adjtimex, reading only). Any
/// thread.
const clock& system_clock();

/// `seconds` since the epoch as local time in the strftime `format` (a literal
/// of this program, at most 63 characters once formatted). Any thread.
std::string local_time_text(std::int64_t seconds, const char* format) __attribute__((format(strftime, 2, 0)));

/// A duration in Russian words for people: "меньше минуты", "12 мин",
/// "3 ч 5 мин", "2 дн 4 ч".
std::string duration_in_words(std::int64_t seconds);

/// `seconds` as the agent dates a job's output: local time as
/// "%Y-%m-%dT%H:%M:%S+3:00", the offset literal text whatever the local zone.
inline std::string job_date_text(std::int64_t seconds) { return local_time_text(seconds, "%Y-%m-%dT%H:%M:%S+3:00"); }

}  // namespace helpers
