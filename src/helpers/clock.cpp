#include "helpers/clock.h"

#include <sys/timex.h>
#include <time.h>

#include <chrono>
#include <ctime>

#include "helpers/file_io.h"

namespace helpers {
namespace {

class wall_clock final : public clock {
 public:
  std::int64_t now_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  monotonic_reading monotonic() const override {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return {boot_id(), static_cast<std::int64_t>(now.tv_sec)};
  }
  bool synchronised() const override {
    // Modes 0 only reads. The kernel sets STA_UNSYNC at boot, and again once
    // its error bound grows past 16 s without time synchronisation keeping it.
    timex state{};
    state.modes = 0;
    return ::adjtimex(&state) != -1 && (state.status & STA_UNSYNC) == 0;
  }

 private:
  // The kernel names each boot; read once, it cannot change while we run.
  static const std::string& boot_id() {
    static const std::string id = [] {
      std::string text;
      if (!read_whole_file("/proc/sys/kernel/random/boot_id", text).ok()) return std::string("unknown");
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return text;
    }();
    return id;
  }
};

}  // namespace

const clock& system_clock() {
  static const wall_clock instance;
  return instance;
}

std::string duration_in_words(std::int64_t seconds) {
  constexpr std::int64_t kMinute = 60;
  constexpr std::int64_t kHour = 60 * kMinute;
  constexpr std::int64_t kDay = 24 * kHour;
  if (seconds < kMinute) return "меньше минуты";
  if (seconds < kHour) return std::to_string(seconds / kMinute) + " мин";
  if (seconds < kDay) return std::to_string(seconds / kHour) + " ч " + std::to_string(seconds % kHour / kMinute) + " мин";
  return std::to_string(seconds / kDay) + " дн " + std::to_string(seconds % kDay / kHour) + " ч";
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
