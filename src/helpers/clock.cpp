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

const clock& system_clock() {
  static const wall_clock instance;
  return instance;
}

std::string local_time_text(std::int64_t seconds, const char* format) {
  const auto moment = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&moment, &local);
  char text[64];
  // The declaration's format attribute checks `format` where it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::size_t length = std::strftime(text, sizeof text, format, &local);
#pragma GCC diagnostic pop
  return std::string(text, length);
}

}  // namespace helpers
