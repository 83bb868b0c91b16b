#include "helpers/service_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "recording_sleeper.h"
#include "syslog_capture.h"

namespace {

using namespace std::chrono_literals;
using helpers::loop_pause;
using testing_support::captured_log;
using testing_support::recording_sleeper;

constexpr helpers::failure_tag kTag{"[test_service]: "};

// Cycles that go on, throw, wait for registration and finish, in turn.
TEST(ServiceLoop, TakesEachCyclesPauseAndTheFailurePauseAfterAThrow) {
  captured_log().clear();
  int cycle = 0;
  recording_sleeper pauses;
  helpers::run_loop(kTag, loop_pause::after(30s), pauses, [&] {
    switch (cycle++) {
      case 0: return loop_pause::after(5s);
      case 1: throw std::runtime_error("boom");
      case 2: return loop_pause::until_registered(60s);
      case 3: throw 42;
      default: return loop_pause::finished();
    }
  });
  using kind = recording_sleeper::kind;
  EXPECT_EQ(pauses.pauses(), (std::vector<recording_sleeper::pause>{
                                 {kind::plain, 5s}, {kind::plain, 30s}, {kind::unregistered, 60s}, {kind::plain, 30s}}));
  EXPECT_EQ(captured_log().texts(LOG_ERR), (std::vector<std::string>{
                                               "[test_service]: Непредвиденная ошибка: boom",
                                               "[test_service]: Непредвиденная ошибка: исключение неизвестного типа"}));
}

TEST(ServiceLoop, EndsWhenAPauseAnswersStop) {
  int cycles = 0;
  recording_sleeper two_pauses(2);
  helpers::run_loop(kTag, loop_pause::after(30s), two_pauses, [&] {
    ++cycles;
    return loop_pause::after(1s);
  });
  EXPECT_EQ(cycles, 3);
}

TEST(ServiceLoop, FailurePauseMayBeComputed) {
  int failures = 0;
  recording_sleeper one_pause(1);
  helpers::run_loop(kTag, [&] { return loop_pause::after(std::chrono::seconds(++failures)); }, one_pause,
                    []() -> loop_pause { throw std::runtime_error("boom"); });
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(one_pause.plain_seconds(), std::vector<long>{1});
}

TEST(SystemSleeper, StopEndsPausesOfThatSleeperOnly) {
  helpers::system_sleeper stopped;
  helpers::system_sleeper other;
  auto waiting = std::async(std::launch::async, [&] { return stopped.sleep(1h); });
  std::this_thread::sleep_for(100ms);
  stopped.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(stopped.sleep_unregistered(1h));  // at once, without waiting
  EXPECT_TRUE(stopped.stop_requested());
  EXPECT_TRUE(other.sleep(0s));
  EXPECT_FALSE(other.stop_requested());
}

}  // namespace
