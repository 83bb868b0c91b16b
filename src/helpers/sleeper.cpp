#include "helpers/sleeper.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace helpers {
namespace {

class registration_notice {
 public:
  void announce() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  void wait_for(std::chrono::seconds duration) {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = generation_;
    changed_.wait_for(lock, duration, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

registration_notice& notice() {
  static registration_notice instance;
  return instance;
}

class system_sleeper final : public sleeper {
 public:
  // sleep_for resumes after a signal with the remaining time.
  void sleep(std::chrono::seconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }

  void sleep_unregistered(std::chrono::seconds duration) override {
    if (duration.count() > 0) notice().wait_for(duration);
  }
};

}  // namespace

sleeper& real_sleeper() {
  static system_sleeper instance;
  return instance;
}

void announce_registration() { notice().announce(); }

}  // namespace helpers
