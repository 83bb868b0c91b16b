#pragma once

#include <chrono>

namespace helpers {

/// How the agent's loops pass time between cycles.
///
/// The agent uses real_sleeper(). Tests hand a loop their own sleeper to record
/// the pauses it asks for, and to end an endless loop by throwing from sleep().
/// Implementations must be callable from several threads at once.
class sleeper {
 public:
  virtual ~sleeper() = default;

  /// Blocks the calling thread for the whole duration; negative or zero returns at once.
  virtual void sleep(std::chrono::seconds duration) = 0;

  /// Blocks a loop that waits for the device identifier: returns after the
  /// duration, or as soon as announce_registration() is called.
  virtual void sleep_unregistered(std::chrono::seconds duration) = 0;
};

/// The process-wide sleeper that really sleeps. Safe from any thread.
sleeper& real_sleeper();

/// Tells every loop waiting in sleep_unregistered() that the registration file
/// now holds the device identifier, so the loops start within moments instead of
/// finishing their one-minute pause. Called by the registration service.
void announce_registration();

}  // namespace helpers
