/*
 * Supplies the process's single random source and the wait between turns of a repeating request.
 * system_random builds one seeded_random on first use and seeds its engine once; each draw locks a
 * mutex, so threads can share it. cadence_wait draws from whichever source it is given. The first
 * wait is a phase over the whole period, and each later wait is the period ±10 %.
 */
#include "helpers/cadence.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace helpers {
namespace {

class seeded_random final : public random_source {
 public:
  std::int64_t between(std::int64_t low, std::int64_t high) override {
    if (high <= low) return low;
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
  }

 private:
  // From the kernel's pool; should it refuse, the time and the process id still
  // differ from one device to the next.
  static std::uint64_t seed() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
           (static_cast<std::uint64_t>(::getpid()) << 44);
  }

  std::mutex mutex_;
  std::mt19937_64 engine_{seed()};  // guarded by mutex_
};

}  // namespace

random_source& system_random() {
  static seeded_random instance;
  return instance;
}

std::chrono::seconds cadence_wait(std::chrono::seconds period, cadence_position position, random_source& random) {
  const std::int64_t p = period.count();
  if (p <= 0) return period;
  if (position == cadence_position::first) return std::chrono::seconds(random.between(1, p));
  // Integer division: a period of 25 s gives a spread of 2, so later waits fall in 23..27 s; below
  // 10 s the spread is 0.
  const std::int64_t spread = p / 10;
  return std::chrono::seconds(random.between(p - spread, p + spread));
}

}  // namespace helpers
