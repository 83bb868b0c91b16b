#include "helpers/sleeper.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace helpers {
namespace {

// What every system sleeper waits on: its own stop request, or, while waiting
// for the device identifier, a registration. There are few sleepers and they
// rarely wake, so they share one mutex and one condition variable.
struct wake_ups {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t registrations = 0;  // guarded by mutex
};

wake_ups& shared() {
  static wake_ups instance;
  return instance;
}

}  // namespace

bool system_sleeper::pause(std::chrono::seconds duration, bool until_registered) {
  wake_ups& w = shared();
  std::unique_lock lock(w.mutex);
  const std::uint64_t seen = w.registrations;
  // wait_for measures with the steady clock: a signal or a change of the
  // system time neither shortens nor lengthens the pause.
  w.changed.wait_for(lock, std::max(duration, std::chrono::seconds(0)),
                     [&] { return stopping_ || (until_registered && w.registrations != seen); });
  return !stopping_;
}

bool system_sleeper::sleep(std::chrono::seconds duration) { return pause(duration, false); }

bool system_sleeper::sleep_unregistered(std::chrono::seconds duration) { return pause(duration, true); }

void system_sleeper::request_stop() {
  wake_ups& w = shared();
  {
    std::lock_guard lock(w.mutex);
    stopping_ = true;
  }
  w.changed.notify_all();
}

bool system_sleeper::stop_requested() {
  std::lock_guard lock(shared().mutex);
  return stopping_;
}

system_sleeper& real_sleeper() {
  static system_sleeper instance;
  return instance;
}

void announce_registration() {
  wake_ups& w = shared();
  {
    std::lock_guard lock(w.mutex);
    ++w.registrations;
  }
  w.changed.notify_all();
}

}  // namespace helpers
