#pragma once

#include <cstdint>
#include <string>

#include "helpers/clock.h"

namespace testing_support {

/// Clocks that show the times a test sets: the wall clock `at`, the monotonic
/// clock `monotonic_at` of the boot `boot`, and whether the wall clock is
/// `synchronised_now` (as after time synchronisation ran, unless a test says
/// otherwise).
struct fixed_clock final : helpers::clock {
  explicit fixed_clock(std::int64_t seconds = 0, std::int64_t monotonic_seconds = 1000)
      : at(seconds), monotonic_at(monotonic_seconds) {}
  std::int64_t now_seconds() const override { return at; }
  helpers::monotonic_reading monotonic() const override { return {boot, monotonic_at}; }
  bool synchronised() const override { return synchronised_now; }

  /// Lets `seconds` really pass: both clocks move.
  void pass(std::int64_t seconds) {
    at += seconds;
    monotonic_at += seconds;
  }

  std::int64_t at;
  std::int64_t monotonic_at;
  std::string boot = "boot-1";
  bool synchronised_now = true;
};

}  // namespace testing_support
