#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "helpers/cadence.h"

namespace testing_support {

/// A random source whose draws the test chooses: each lies `fraction` of the
/// way from the lowest to the highest value asked (0 the lowest, 0.5 the
/// midpoint, 1 the highest), rounded down. It records the ranges asked.
class fixed_random final : public helpers::random_source {
 public:
  explicit fixed_random(double fraction = 0.5) : fraction_(fraction) {}

  std::int64_t between(std::int64_t low, std::int64_t high) override {
    std::lock_guard lock(mutex_);
    ranges_.emplace_back(low, high);
    if (high <= low) return low;
    return low + static_cast<std::int64_t>(fraction_ * static_cast<double>(high - low));
  }

  /// Every range asked, in order: (lowest, highest).
  [[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  double fraction_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

}  // namespace testing_support
