#pragma once

#include <cstdint>

#include "helpers/clock.h"

namespace testing_support {

/// A clock that shows the time a test sets.
struct fixed_clock final : helpers::clock {
  explicit fixed_clock(std::int64_t seconds = 0) : at(seconds) {}
  std::int64_t now_seconds() const override { return at; }
  std::int64_t at;
};

}  // namespace testing_support
