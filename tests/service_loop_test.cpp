#include "helpers/service_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "fixed_random.h"
#include "recording_sleeper.h"
#include "syslog_capture.h"

namespace {

using namespace std::chrono_literals;
using helpers::loop_pause;
using testing_support::captured_log;
using testing_support::fixed_random;
using testing_support::recording_sleeper;
using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr helpers::failure_tag kTag{"[test_service]: "};

// Cycles that go on, throw, wait for registration and finish, in turn. The
// midpoint draws: the phase over the first period is half of it, later
// periods their own length.
TEST(ServiceLoop, TakesEachCyclesPauseAndTheFailurePauseAfterAThrow) {
  captured_log().clear();
  int cycle = 0;
  recording_sleeper pauses;
  fixed_random midpoint(0.5);
  helpers::run_loop(kTag, loop_pause::after(30s), pauses, helpers::cadence(midpoint), [&] {
    switch (cycle++) {
      case 0:
        return loop_pause::after(8s);
      case 1:
        throw std::runtime_error("boom");
      case 2:
        return loop_pause::until_registered(60s);
      case 3:
        throw 42;
      case 4:
        return loop_pause::fixed(10s);
      default:
        return loop_pause::finished();
    }
  });
  using kind = recording_sleeper::kind;
  EXPECT_EQ(
      pauses.pauses(),
      (std::vector<recording_sleeper::pause>{
          {kind::plain, 4s}, {kind::plain, 30s}, {kind::unregistered, 60s}, {kind::plain, 30s}, {kind::plain, 10s}}));
  // The registration wait and the fixed pause draw nothing.
  EXPECT_EQ(midpoint.ranges(), (ranges{{1, 8}, {27, 33}, {27, 33}}));
  EXPECT_EQ(captured_log().texts(LOG_ERR),
            (std::vector<std::string>{"[test_service]: Непредвиденная ошибка: boom",
                                      "[test_service]: Непредвиденная ошибка: исключение неизвестного типа"}));
}

TEST(ServiceLoop, EndsWhenAPauseAnswersStop) {
  int cycles = 0;
  recording_sleeper two_pauses(2);
  fixed_random random;
  helpers::run_loop(kTag, loop_pause::after(30s), two_pauses, helpers::cadence(random), [&] {
    ++cycles;
    return loop_pause::after(1s);
  });
  EXPECT_EQ(cycles, 3);
}

TEST(ServiceLoop, FailurePauseMayBeComputed) {
  int failures = 0;
  recording_sleeper one_pause(1);
  fixed_random highest(1.0);
  helpers::run_loop(
      kTag, [&] { return loop_pause::after(std::chrono::seconds(++failures)); }, one_pause, helpers::cadence(highest),
      []() -> loop_pause { throw std::runtime_error("boom"); });
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(one_pause.plain_seconds(), std::vector<long>{1});
}

// Devices switched on together must not stay in step: the first period's
// wait is drawn over all of it, every later one within ±10 % of it; the log
// says so once, at LOG_DEBUG.
TEST(ServiceLoop, FirstPeriodIsAPhaseOverItThenThePeriodTakesTenPercent) {
  captured_log().clear();
  recording_sleeper four_pauses(4);
  fixed_random highest(1.0);
  helpers::run_loop(kTag, loop_pause::after(30s), four_pauses, helpers::cadence(highest),
                    [] { return loop_pause::after(600s); });
  EXPECT_EQ(four_pauses.plain_seconds(), (std::vector<long>{600, 660, 660, 660}));
  EXPECT_EQ(highest.ranges(), (ranges{{1, 600}, {540, 660}, {540, 660}, {540, 660}, {540, 660}}));
  EXPECT_EQ(captured_log().texts(LOG_DEBUG),
            std::vector<std::string>{"[test_service]: Первое повторение через 600 с (период 600 с)"});
  EXPECT_TRUE(captured_log().texts(LOG_INFO).empty());

  fixed_random lowest(0.0);
  recording_sleeper two_pauses(2);
  helpers::run_loop(kTag, loop_pause::after(30s), two_pauses, helpers::cadence(lowest),
                    [] { return loop_pause::after(600s); });
  EXPECT_EQ(two_pauses.plain_seconds(), (std::vector<long>{1, 540}));
}

// A loop whose first turn already took its phase (the host inventory's first
// attempt) starts later: no second phase, no log line.
TEST(ServiceLoop, ScheduleStartedLaterTakesNoPhase) {
  captured_log().clear();
  recording_sleeper one_pause(1);
  fixed_random lowest(0.0);
  helpers::run_loop(kTag, loop_pause::after(30s), one_pause, helpers::cadence(lowest, helpers::cadence_position::later),
                    [] { return loop_pause::after(43200s); });
  EXPECT_EQ(one_pause.plain_seconds(), std::vector<long>{38880});
  EXPECT_TRUE(captured_log().texts(LOG_DEBUG).empty());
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
