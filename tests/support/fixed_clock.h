#pragma once

#include <cstdint>
#include <string>

#include "helpers/clock.h"

namespace testing_support {

/// Clocks that show the times a test sets: the wall clock `at`, the monotonic
/// clock `monotonic_at` of the boot `boot`.
struct fixed_clock final : helpers::clock {
  explicit fixed_clock(std::int64_t seconds = 0, std::int64_t monotonic_seconds = 1000)
      : at(seconds), monotonic_at(monotonic_seconds) {}
  std::int64_t now_seconds() const override { return at; }
  helpers::monotonic_reading monotonic() const override { return {boot, monotonic_at}; }

  /// Lets `seconds` really pass: both clocks move.
  void pass(std::int64_t seconds) {
    at += seconds;
    monotonic_at += seconds;
  }

  std::int64_t at;
  std::int64_t monotonic_at;
  std::string boot = "boot-1";
};

}  // namespace testing_support
