#pragma once

#include <chrono>

namespace helpers {

/// How the agent's loops pass time between cycles, and learn that they are to
/// stop: a pause answers whether to go on.
///
/// The agent uses system_sleeper. Tests hand a loop their own sleeper to
/// record the pauses it asks for and to end an endless loop by answering
/// false. Implementations must be callable from several threads at once.
class sleeper {
 public:
  virtual ~sleeper() = default;

  /// Blocks the calling thread for the whole duration (none when zero or
  /// negative). True when it passed; false, at once, when a stop was requested.
  [[nodiscard]] virtual bool sleep(std::chrono::seconds duration) = 0;

  /// The same for a loop that waits for the device identifier: it also ends,
  /// with true, as soon as announce_registration() is called.
  [[nodiscard]] virtual bool sleep_unregistered(std::chrono::seconds duration) = 0;
};

/// The sleeper that really sleeps. request_stop() ends every pause of this
/// sleeper, present and future, with false.
class system_sleeper final : public sleeper {
 public:
  [[nodiscard]] bool sleep(std::chrono::seconds duration) override;
  [[nodiscard]] bool sleep_unregistered(std::chrono::seconds duration) override;
  void request_stop();
  [[nodiscard]] bool stop_requested();

 private:
  bool pause(std::chrono::seconds duration, bool until_registered);

  bool stopping_ = false;  // guarded by the mutex of all system sleepers
};

/// The process-wide sleeper of the service loops; the agent asks it to stop on
/// an interrupt. Also the default of objects made without a sleeper of their own.
system_sleeper& real_sleeper();

/// Tells every loop waiting in sleep_unregistered() that the registration file
/// now holds the device identifier, so the loops start within moments instead of
/// finishing their one-minute pause. Called by the registration service.
void announce_registration();

}  // namespace helpers
