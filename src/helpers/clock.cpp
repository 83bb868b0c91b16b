#include "helpers/clock.h"

#include <chrono>

namespace helpers {
namespace {

class wall_clock final : public clock {
 public:
  std::int64_t now_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const clock& system_clock() {
  static const wall_clock instance;
  return instance;
}

}  // namespace helpers
