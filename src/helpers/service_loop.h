#pragma once

#include <chrono>
#include <exception>
#include <type_traits>

#include "helpers/cadence.h"
#include "helpers/log.h"
#include "helpers/sleeper.h"

namespace helpers {

/// What a loop does after a cycle: wait for the next turn of its repeating
/// schedule, wait a fixed time after an event of this device alone, wait until
/// the device registers (a loop waiting for the identifier), or end because its
/// work is done.
struct loop_pause {
  enum class kind { period, fixed, until_registered, finished };
  std::chrono::seconds duration{0};
  kind type = kind::period;

  /// The schedule's period: the loop's cadence draws the wait from it.
  static loop_pause after(std::chrono::seconds period) { return {period, kind::period}; }
  /// Exactly `d`: a short wait that follows an event on this device (a job).
  static loop_pause fixed(std::chrono::seconds d) { return {d, kind::fixed}; }
  static loop_pause until_registered(std::chrono::seconds d) { return {d, kind::until_registered}; }
  static loop_pause finished() { return {{}, kind::finished}; }
  bool operator==(const loop_pause&) const = default;
};

/// How a loop names an unexpected failure in the log:
/// "<prefix>Непредвиденная ошибка<detail>: <what>" at LOG_ERR.
struct failure_tag {
  const char* prefix;
  const char* detail = "";
};

namespace loop_detail {

template <class Fallback>
decltype(auto) value_of(Fallback& fallback) {
  if constexpr (std::is_invocable_v<Fallback&>) {
    return fallback();
  } else {
    return fallback;
  }
}

}  // namespace loop_detail

/// Runs `pass` and returns what it returns. Whatever it throws is logged with
/// `tag`, and `on_failure` (a value, or a function that gives it) is returned
/// instead. Losing a service thread to one bad cycle would silence the device
/// until a restart, so every loop and every start-up step goes through here.
template <class Fallback, class Pass>
std::invoke_result_t<Pass&> guarded(const failure_tag& tag, Fallback on_failure, Pass&& pass) {
  // The result is returned from the try block and from each catch block, never
  // assigned in one and read after it: g++ 12 at -O1 and above drops the store
  // of such an assignment when the call throws, and a loop would then take a
  // garbage pause.
  try {
    return pass();
  } catch (const std::exception& error) {
    log(LOG_ERR, "%sНепредвиденная ошибка%s: %s", tag.prefix, tag.detail, error.what());
    return loop_detail::value_of(on_failure);
  } catch (...) {
    log(LOG_ERR, "%sНепредвиденная ошибка%s: %s", tag.prefix, tag.detail, "исключение неизвестного типа");
    return loop_detail::value_of(on_failure);
  }
}

/// A start-up step: whatever it throws is logged, and start-up goes on.
template <class Step>
void guarded(const failure_tag& tag, Step&& step) {
  guarded(tag, [] {}, step);
}

/// The shape of every service loop: the guarded cycle, then the pause it (or
/// `on_failure`) asked for; a period's wait is drawn by `schedule`, and the
/// first one drawn as a phase is logged at LOG_DEBUG. Returns when the cycle
/// says its work is finished or a pause answers that the agent is stopping.
template <class Fallback, class Cycle>
void run_loop(const failure_tag& tag, Fallback on_failure, sleeper& pause, cadence schedule, Cycle&& cycle) {
  for (;;) {
    const loop_pause next = guarded(tag, on_failure, cycle);
    switch (next.type) {
      case loop_pause::kind::finished: return;
      case loop_pause::kind::until_registered:
        if (!pause.sleep_unregistered(next.duration)) return;
        break;
      case loop_pause::kind::fixed:
        if (!pause.sleep(next.duration)) return;
        break;
      case loop_pause::kind::period: {
        const bool phase = schedule.position() == cadence_position::first;
        const std::chrono::seconds wait = schedule.next(next.duration);
        if (phase) {
          log(LOG_DEBUG, "%sПервое повторение через %lld с (период %lld с)", tag.prefix,
              static_cast<long long>(wait.count()), static_cast<long long>(next.duration.count()));
        }
        if (!pause.sleep(wait)) return;
        break;
      }
    }
  }
}

}  // namespace helpers
