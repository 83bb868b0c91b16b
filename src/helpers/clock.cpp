#include "helpers/clock.h"

#include <chrono>
#include <ctime>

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

std::string local_time_text(std::int64_t seconds) {
  const auto at = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&at, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+3:00", &local);
  return text;
}

const clock& system_clock() {
  static const wall_clock instance;
  return instance;
}

}  // namespace helpers
