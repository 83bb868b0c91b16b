/*
 * Tracks whether a job runs and how many polls are in flight, under one mutex; each change wakes
 * waiters, letting close_admission() refuse new polls and wait out running ones.
 */
#include "helpers/in_progress_flag.h"

namespace helpers {

void in_progress_flag::set(bool value) {
  {
    std::lock_guard lock(mutex_);
    value_.store(value);
  }
  changed_.notify_all();
}

bool in_progress_flag::wait_until_clear(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return !value_.load(); });
}

bool in_progress_flag::begin_poll() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++polls_;
  return true;
}

void in_progress_flag::end_poll(bool job_follows) {
  {
    std::lock_guard lock(mutex_);
    --polls_;
    // Set under the same lock that drops the count, so no waiter sees the flag clear between a
    // poll and its job.
    if (job_follows) value_.store(true);
  }
  changed_.notify_all();
}

void in_progress_flag::close_admission() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.wait(lock, [this] { return polls_ == 0; });
}

in_progress_flag& job_in_progress() {
  static in_progress_flag instance;
  return instance;
}

}  // namespace helpers
