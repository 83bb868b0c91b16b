#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace helpers {

/// True while a job is being processed, and the gate through which jobs are
/// admitted: the job poll opens a poll with begin_poll() before it asks the
/// server, and ends it with end_poll(), which sets the flag in the same step
/// when a job came. A stop closes the gate and waits for the polls under way,
/// so a job the server handed out is either run (the stop waits for it) or was
/// never asked for. Any thread.
class in_progress_flag {
 public:
  [[nodiscard]] bool get() const noexcept { return value_.load(); }
  /// Sets the flag; clearing it wakes wait_until_clear().
  void set(bool value);
  /// Waits until the flag is clear or `timeout` has passed; true when clear.
  bool wait_until_clear(std::chrono::seconds timeout);

  /// Opens a poll; false once the agent is stopping (nothing is to be asked then).
  [[nodiscard]] bool begin_poll();
  /// Ends a poll; `job_follows`: a job came, and the flag is set.
  void end_poll(bool job_follows);
  /// Admits no more polls and waits for those under way to end.
  void close_admission();

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int polls_ = 0;       // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

/// A poll under way, from begin_poll() to end_poll() however it ends.
class admitted_poll {
 public:
  explicit admitted_poll(in_progress_flag& flag) : flag_(flag), open_(flag.begin_poll()) {}
  ~admitted_poll() {
    if (open_) flag_.end_poll(job_follows_);
  }
  admitted_poll(const admitted_poll&) = delete;
  admitted_poll& operator=(const admitted_poll&) = delete;

  /// False when the agent is stopping: nothing is to be asked.
  [[nodiscard]] bool open() const { return open_; }
  /// A job came: the flag is set as the poll ends.
  void job_follows() { job_follows_ = true; }

 private:
  in_progress_flag& flag_;
  bool open_;
  bool job_follows_ = false;
};

/// The agent's flag. Any thread.
in_progress_flag& job_in_progress();

}  // namespace helpers
