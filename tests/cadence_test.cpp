#include "helpers/cadence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fixed_random.h"

namespace {

using helpers::cadence_position;
using std::chrono::seconds;
using testing_support::fixed_random;

constexpr cadence_position kFirst = cadence_position::first;
constexpr cadence_position kLater = cadence_position::later;

const char* name(cadence_position position) { return position == kFirst ? "first" : "later"; }

// The ends of each range, and what the seam is asked: chosen draws give them exactly.
TEST(Cadence, WaitsAtTheEndsAndTheMidpointOfTheirRange) {
  const struct {
    long period;
    cadence_position position;
    long lowest, midpoint, highest;
  } cases[] = {
      {600, kFirst, 1, 300, 600},                                          // the job poll's phase: the whole period
      {600, kLater, 540, 600, 660},                                        // then ±10 %
      {60, kFirst, 1, 30, 60},                                             // the activity report every minute
      {60, kLater, 54, 60, 66},     {43200, kLater, 38880, 43200, 47520},  // 12 hours
      {1800, kFirst, 1, 900, 1800},                                        // the binding retry
      {1, kFirst, 1, 1, 1},                                // never a wait of 0: that would send twice at once
      {9, kLater, 9, 9, 9},                                // under 10 s, ±10 % is less than a second
      {15, kLater, 14, 15, 16},     {0, kFirst, 0, 0, 0},  // no wait stays no wait
      {0, kLater, 0, 0, 0},         {-5, kLater, -5, -5, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + " s, " + name(c.position));
    const std::array<std::pair<double, long>, 3> draws{{{0.0, c.lowest}, {0.5, c.midpoint}, {1.0, c.highest}}};
    for (const auto& [fraction, expected] : draws) {
      fixed_random random(fraction);
      EXPECT_EQ(helpers::cadence_wait(seconds(c.period), c.position, random), seconds(expected)) << fraction;
    }
  }
}

// The system's draws: always in the range, spread over all of it, with the mean
// of the range (so a loop keeps the period's mean cadence).
TEST(Cadence, SystemDrawsStayInTheirRangeAndAverageItsMiddle) {
  const struct {
    long period;
    cadence_position position;
    long low, high;
  } cases[] = {
      {600, kFirst, 1, 600}, {600, kLater, 540, 660},       {60, kFirst, 1, 60},
      {60, kLater, 54, 66},  {43200, kLater, 38880, 47520}, {900, kFirst, 1, 900},
  };
  constexpr int kDraws = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + " s, " + name(c.position));
    const long width = c.high - c.low + 1;
    std::vector<long> waits;
    for (int i = 0; i < kDraws; ++i) {
      waits.push_back(
          static_cast<long>(helpers::cadence_wait(seconds(c.period), c.position, helpers::system_random()).count()));
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_GE(waits.front(), c.low);
    EXPECT_LE(waits.back(), c.high);
    if (width <= 1000) {  // small enough for 20000 draws to reach both ends
      EXPECT_EQ(waits.front(), c.low);
      EXPECT_EQ(waits.back(), c.high);
    }

    double sum = 0;
    for (const long wait : waits) sum += static_cast<double>(wait);
    const double middle = (static_cast<double>(c.low) + static_cast<double>(c.high)) / 2;
    if (c.position == kLater) {
      EXPECT_EQ(middle, static_cast<double>(c.period));
    }
    // Within 1.5 % of the range of its middle: seven standard deviations of
    // the mean of 20000 draws.
    EXPECT_NEAR(sum / kDraws, middle, static_cast<double>(width) * 0.015);

    // Spread over the whole range: at each tenth of it, the share of draws at
    // or below is that of the values at or below (±2 %, six standard deviations).
    for (int tenth = 1; tenth < 10; ++tenth) {
      const long point = c.low + width * tenth / 10;
      const auto at_or_below = std::upper_bound(waits.begin(), waits.end(), point) - waits.begin();
      EXPECT_NEAR(static_cast<double>(at_or_below) / kDraws, static_cast<double>(point - c.low + 1) / width, 0.02)
          << "at " << point;
    }
  }
}

TEST(Cadence, ScheduleDrawsItsPhaseOnceThenTheJitteredPeriod) {
  fixed_random random(1.0);
  helpers::cadence schedule(random);
  EXPECT_EQ(schedule.position(), kFirst);
  EXPECT_EQ(schedule.next(seconds(600)), seconds(600));
  EXPECT_EQ(schedule.position(), kLater);
  EXPECT_EQ(schedule.next(seconds(600)), seconds(660));
  EXPECT_EQ(schedule.next(seconds(60)), seconds(66));  // a new period takes no new phase
  EXPECT_EQ(random.ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 600}, {540, 660}, {54, 66}}));

  helpers::cadence started_later(random, kLater);
  EXPECT_EQ(started_later.next(seconds(43200)), seconds(47520));
}

TEST(Cadence, SystemSourceGivesTheLowEndOfAnEmptyRange) {
  EXPECT_EQ(helpers::system_random().between(7, 7), 7);
  EXPECT_EQ(helpers::system_random().between(7, 3), 7);
}

}  // namespace
