#pragma once

#include <chrono>
#include <cstdint>

namespace helpers {

/// Where the agent draws its random numbers, so that tests can fix the draws.
/// Implementations must be callable from several threads at once.
class random_source {
 public:
  virtual ~random_source() = default;
  /// A whole number drawn uniformly from [low, high]; `low` when `high` is below it.
  [[nodiscard]] virtual std::int64_t between(std::int64_t low, std::int64_t high) = 0;
};

/// The process's random source, seeded from the kernel at its first use, so
/// that every device draws numbers of its own. Any thread.
random_source& system_random();

/// Where a repeating schedule stands: before its first repetition, or after it.
enum class cadence_position { first, later };

/// The wait before the next turn of a repeating request whose period is
/// `period`: the one rule of every loop of the agent.
///
/// Devices switched on together (by the same timer, after the same power cut)
/// would otherwise send each repeating request in the same second for as long
/// as they run, and a city's fleet makes that a wall of requests every minute.
/// So the first wait after a loop's first request is a phase drawn over the
/// whole period (1 s to `period`; never 0, which would send the request twice
/// at once), and every later wait is the period with ±10 % drawn anew (whole
/// seconds, so a period under 10 s stays exact): the mean stays the period, and
/// devices that some later event put in step drift apart again within a few
/// turns. A period of 0 or less is no wait, and is returned as it is.
[[nodiscard]] std::chrono::seconds cadence_wait(std::chrono::seconds period, cadence_position position,
                                                random_source& random);

/// One loop's repeating schedule: where it stands, and its random source.
class cadence {
 public:
  explicit cadence(random_source& random, cadence_position start = cadence_position::first)
      : random_(&random), position_(start) {}

  [[nodiscard]] cadence_position position() const { return position_; }

  /// The wait before the next turn (cadence_wait); after it the schedule stands later.
  [[nodiscard]] std::chrono::seconds next(std::chrono::seconds period) {
    const std::chrono::seconds wait = cadence_wait(period, position_, *random_);
    position_ = cadence_position::later;
    return wait;
  }

 private:
  random_source* random_;
  cadence_position position_;
};

}  // namespace helpers
