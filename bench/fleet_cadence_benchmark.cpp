// What a city's fleet sends its servers when every device is switched on in
// the same second (timers at 08:00): 100 000 simulated devices for two hours,
// each with the agent's repeating requests at their defaults, once with fixed
// periods (the agent before its cadence) and once through the agent's own
// loop and cadence code (helpers::run_loop, helpers::cadence_wait,
// services::host_information_first_wait) on a virtual clock. Prints, for each
// minute, the requests in it, their mean rate, and the 99th percentile and
// peak of the requests in any one second within it (a sliding second, in
// steps of 10 ms), then whether the goal holds: from the end of the longest first
// period on (minute 10), every minute's peak at most twice its mean rate.
//
// The devices are registered, and every request a loop can send is counted as
// sent: the activity report every minute (the server's "sendDelay" 1; a server
// without "sendDelay" gets one every 5 minutes), the job poll every 600 s (no
// job queued), a redelivery pass at the polls every 10 minutes (as if every
// device had a result the server has not taken), the binding check every 12
// hours (as if unbound), the host inventory, and the location once at start.
//
// No file, socket or thread: run by scripts/bench, or on its own.
#include <syslog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "helpers/cadence.h"
#include "helpers/service_loop.h"
#include "helpers/sleeper.h"
#include "services/host_information_service.h"
#include "services/producer.h"

namespace {

using std::chrono::seconds;

constexpr int kDevices = 100000;
constexpr int kMinutes = 120;
constexpr double kHorizon = kMinutes * 60.0;
constexpr int kTicksPerSecond = 100;
constexpr int kTicks = kMinutes * 60 * kTicksPerSecond;
constexpr int kGoalFromMinute = 10;  // the job poll's and the redelivery pass's first period ends

constexpr seconds kPollPeriod{600};
constexpr seconds kActivityPeriod{60};
constexpr seconds kBindingPeriod{43200};
constexpr seconds kHostInformationFirst{900};
constexpr seconds kHostInformationPeriod{43200};
constexpr seconds kRedeliveryPeriod = std::chrono::minutes(services::kRedeliveryMinutes);

// Requests per 10 ms of the two hours.
class traffic {
 public:
  traffic() : ticks_(kTicks, 0) {}
  void request(double at) {
    if (at >= 0 && at < kHorizon) ++ticks_[static_cast<std::size_t>(at * kTicksPerSecond)];
  }
  [[nodiscard]] const std::vector<std::uint32_t>& ticks() const { return ticks_; }

 private:
  std::vector<std::uint32_t> ticks_;
};

// A sleeper on the device's own virtual clock: a pause moves it on, and the
// loop ends at the end of the two hours.
class virtual_sleeper final : public helpers::sleeper {
 public:
  explicit virtual_sleeper(double start) : now(start) {}
  bool sleep(seconds duration) override {
    now += static_cast<double>(duration.count());
    return now < kHorizon;
  }
  bool sleep_unregistered(seconds duration) override { return sleep(duration); }
  double now;
};

constexpr helpers::failure_tag kTag{"[fleet_cadence_benchmark]: "};

// One device through the agent's loops: each loop on a clock of its own, all
// from the device's start.
void device_with_cadence(double start, traffic& sent) {
  helpers::random_source& random = helpers::system_random();
  const auto every = [&](seconds period, auto&& turn) {
    virtual_sleeper clock(start);
    helpers::run_loop(kTag, helpers::loop_pause::after(period), clock, helpers::cadence(random), [&] {
      turn(clock.now);
      return helpers::loop_pause::after(period);
    });
  };
  sent.request(start);  // the location, once
  every(kActivityPeriod, [&](double now) { sent.request(now); });
  every(kBindingPeriod, [&](double now) { sent.request(now); });
  // The consumer: a redelivery pass at the first poll, then at the first poll
  // once the wait its cadence drew has passed.
  std::optional<double> next_redelivery;
  helpers::cadence redelivery(random);
  every(kPollPeriod, [&](double now) {
    if (!next_redelivery || now >= *next_redelivery) {
      next_redelivery = now + static_cast<double>(redelivery.next(kRedeliveryPeriod).count());
      sent.request(now);
    }
    sent.request(now);
  });
  virtual_sleeper inventory(start);
  if (!inventory.sleep(services::host_information_first_wait(random))) return;
  helpers::run_loop(kTag, helpers::loop_pause::after(kHostInformationPeriod), inventory,
                    helpers::cadence(random, helpers::cadence_position::later), [&] {
                      sent.request(inventory.now);
                      return helpers::loop_pause::after(kHostInformationPeriod);
                    });
}

// The same device before the cadence: every wait the period itself.
void device_with_fixed_periods(double start, traffic& sent) {
  const auto every = [&](double first, seconds period, auto&& turn) {
    for (double now = first; now < kHorizon; now += static_cast<double>(period.count())) turn(now);
  };
  sent.request(start);
  every(start, kActivityPeriod, [&](double now) { sent.request(now); });
  every(start, kBindingPeriod, [&](double now) { sent.request(now); });
  std::optional<double> next_redelivery;
  every(start, kPollPeriod, [&](double now) {
    if (!next_redelivery || now >= *next_redelivery) {
      next_redelivery = now + static_cast<double>(kRedeliveryPeriod.count());
      sent.request(now);
    }
    sent.request(now);
  });
  every(start + static_cast<double>(kHostInformationFirst.count()), kHostInformationPeriod,
        [&](double now) { sent.request(now); });
}

struct minute_figures {
  std::uint64_t requests = 0;
  double mean = 0;  // per second
  std::uint32_t p99 = 0;
  std::uint32_t peak = 0;
};

// Each minute: its requests, and the requests in every second of it (a
// sliding second, 10 ms apart).
std::vector<minute_figures> per_minute(const traffic& sent) {
  const auto& ticks = sent.ticks();
  std::vector<std::uint64_t> before(ticks.size() + 1, 0);  // prefix sums
  for (std::size_t i = 0; i < ticks.size(); ++i) before[i + 1] = before[i] + ticks[i];
  std::vector<minute_figures> minutes;
  constexpr std::size_t kMinuteTicks = 60 * kTicksPerSecond;
  std::vector<std::uint32_t> seconds_rates;
  for (std::size_t m = 0; m < static_cast<std::size_t>(kMinutes); ++m) {
    const std::size_t from = m * kMinuteTicks;
    minute_figures figures;
    figures.requests = before[from + kMinuteTicks] - before[from];
    figures.mean = static_cast<double>(figures.requests) / 60.0;
    seconds_rates.clear();
    // A second that reaches into the next minute counts that minute's part
    // there, not here: a burst at its start is that minute's.
    for (std::size_t t = from; t < from + kMinuteTicks; ++t) {
      const std::size_t end = std::min(t + kTicksPerSecond, from + kMinuteTicks);
      seconds_rates.push_back(static_cast<std::uint32_t>(before[end] - before[t]));
    }
    const auto rank = seconds_rates.begin() + static_cast<std::ptrdiff_t>(
                                                  std::ceil(0.99 * static_cast<double>(seconds_rates.size())) - 1);
    std::nth_element(seconds_rates.begin(), rank, seconds_rates.end());
    figures.p99 = *rank;
    figures.peak = *std::max_element(seconds_rates.begin(), seconds_rates.end());
    minutes.push_back(figures);
  }
  return minutes;
}

// The most requests in any one second from `from` to `to` (seconds).
std::uint64_t peak_between(const traffic& sent, double from, double to) {
  const auto& ticks = sent.ticks();
  const auto first = static_cast<std::size_t>(from * kTicksPerSecond);
  const auto last = static_cast<std::size_t>(to * kTicksPerSecond);
  std::uint64_t window = 0;
  std::uint64_t peak = 0;
  for (std::size_t t = first; t < last; ++t) {
    window += ticks[t];
    if (t >= first + kTicksPerSecond) window -= ticks[t - kTicksPerSecond];
    peak = std::max(peak, window);
  }
  return peak;
}

double ratio(const minute_figures& f) { return f.mean > 0 ? f.peak / f.mean : 0; }

}  // namespace

int main() {
  // The loops' first waits are logged at LOG_DEBUG: not here.
  setlogmask(LOG_UPTO(LOG_INFO));
  std::mt19937_64 power_on(2026);
  std::uniform_real_distribution<double> within_a_second(0.0, 1.0);
  std::vector<double> starts(kDevices);
  for (double& start : starts) start = within_a_second(power_on);

  traffic fixed;
  traffic drawn;
  const auto began = std::chrono::steady_clock::now();
  for (const double start : starts) device_with_fixed_periods(start, fixed);
  for (const double start : starts) device_with_cadence(start, drawn);
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto before = per_minute(fixed);
  const auto after = per_minute(drawn);
  std::printf("Fleet cadence: %d devices switched on within one second, two hours (%.1f s to simulate)\n", kDevices,
              spent);
  std::printf("requests per second in each minute: mean, 99th percentile and peak of any one second\n");
  std::printf("%6s | %9s %8s %8s %8s %7s | %9s %8s %8s %8s %7s\n", "minute", "before", "mean", "p99", "peak",
              "peak/m", "after", "mean", "p99", "peak", "peak/m");
  for (std::size_t m = 0; m < after.size(); ++m) {
    const auto& b = before[m];
    const auto& a = after[m];
    std::printf("%6zu | %9llu %8.0f %8u %8u %7.1f | %9llu %8.0f %8u %8u %7.2f\n", m,
                static_cast<unsigned long long>(b.requests), b.mean, b.p99, b.peak, ratio(b),
                static_cast<unsigned long long>(a.requests), a.mean, a.p99, a.peak, ratio(a));
  }

  const auto worst = [](const std::vector<minute_figures>& minutes, std::size_t from) {
    std::size_t at = from;
    for (std::size_t m = from; m < minutes.size(); ++m) {
      if (ratio(minutes[m]) > ratio(minutes[at])) at = m;
    }
    return at;
  };
  const std::size_t worst_before = worst(before, kGoalFromMinute);
  const std::size_t worst_after = worst(after, kGoalFromMinute);
  const std::size_t worst_after_from_one = worst(after, 1);
  std::printf("power-on (minute 0): peak %u requests in one second before, %u after\n", before[0].peak,
              after[0].peak);
  // Every device's first requests go out in the second of its start.
  std::printf("the rest of minute 0 (from 1 s on): peak %llu requests in one second after (mean of minute 1: %.0f)\n",
              static_cast<unsigned long long>(peak_between(drawn, 1.0, 60.0)), after[1].mean);
  std::printf("worst minute from minute %d on: before %.1f x its mean (minute %zu), after %.2f x (minute %zu)\n",
              kGoalFromMinute, ratio(before[worst_before]), worst_before, ratio(after[worst_after]), worst_after);
  std::printf("worst minute after power-on (from minute 1): after %.2f x its mean (minute %zu)\n",
              ratio(after[worst_after_from_one]), worst_after_from_one);
  const bool met = ratio(after[worst_after]) <= 2.0;
  std::printf("goal: from minute %d on every minute's peak at most 2 x its mean rate: %s\n", kGoalFromMinute,
              met ? "met" : "NOT met");
  return met ? 0 : 1;
}
