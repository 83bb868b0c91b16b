#include "services/lived_time.h"

#include <algorithm>

#include "helpers/agent_version.h"
#include "models/json_reader.h"
#include "models/json_writer.h"

namespace services {
namespace {

// Readings beyond this (some 30000 years) are damage, and would overflow sums.
constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 40;

bool in_range(std::int64_t seconds) { return seconds >= 0 && seconds <= kMaxSeconds; }

}  // namespace

void lived_time::start(const std::string& saved, std::int64_t fallback) {
  const helpers::monotonic_reading now = clock_.monotonic();
  boot_ = now.boot_id;
  base_monotonic_ = now.seconds;
  base_lived_ = fallback;
  synchronised_.reset();

  std::string boot;
  std::int64_t monotonic = -1;
  std::int64_t lived = -1;
  synchronised_reading synced{.boot = {}, .wall = -1, .lived = -1};
  if (saved.empty() ||
      models::read_object(saved, {{"boot", boot},
                                  {"monotonic", monotonic},
                                  {"lived", lived},
                                  {"syncedBoot", synced.boot},
                                  {"syncedWall", synced.wall},
                                  {"syncedLived", synced.lived}}) ||
      !in_range(monotonic) || !in_range(lived)) {
    return;
  }
  // "wall", the clock as it was read, synchronised or not, credits nothing.
  // A file without a synchronised reading (an earlier version's among them)
  // lets the next reboot credit nothing either.
  if (!synced.boot.empty() && in_range(synced.wall) && in_range(synced.lived)) synchronised_ = synced;
  if (boot == now.boot_id && monotonic <= now.seconds) {
    base_monotonic_ = monotonic;
    base_lived_ = lived;
    return;
  }
  // A new boot: the monotonic clock started again from zero. The time off
  // is credited at this boot's first synchronised reading.
  base_monotonic_ = 0;
  base_lived_ = lived;
}

std::int64_t lived_time::lived_at(std::int64_t monotonic) const {
  return base_lived_ + std::max<std::int64_t>(0, monotonic - base_monotonic_);
}

void lived_time::look_at_wall_clock() {
  if (!clock_.synchronised()) return;
  const std::int64_t wall = clock_.now_seconds();
  // Even a synchronised clock before the day the agent was built is wrong.
  if (wall < helpers::kAgentBuildEpoch || !in_range(wall)) return;
  std::int64_t lived = lived_at(clock_.monotonic().seconds);
  if (synchronised_ && synchronised_->boot != boot_) {
    // What the wall clock says passed since the earlier boot's reading,
    // beyond what was lived since (in this boot or unsynchronised ones
    // between), is time the device was off. Computed from the readings
    // alone, so a restart before the file was saved again credits it once.
    const std::int64_t off = synchronised_->lived + (wall - synchronised_->wall) - lived;
    if (off > 0) {
      base_lived_ += off;
      lived += off;
    }
  }
  synchronised_ = synchronised_reading{.boot = boot_, .wall = wall, .lived = lived};
}

std::int64_t lived_time::now() {
  // Once this boot has a synchronised reading, only a save takes another.
  if (!synchronised_ || synchronised_->boot != boot_) look_at_wall_clock();
  return lived_at(clock_.monotonic().seconds);
}

std::string lived_time::reading() {
  look_at_wall_clock();
  const std::int64_t monotonic = clock_.monotonic().seconds;
  models::json_object_writer writer;
  writer.string("boot", boot_)
      .integer("monotonic", monotonic)
      .integer("wall", clock_.now_seconds())
      .integer("lived", lived_at(monotonic));
  if (synchronised_) {
    writer.string("syncedBoot", synchronised_->boot)
        .integer("syncedWall", synchronised_->wall)
        .integer("syncedLived", synchronised_->lived);
  }
  return writer.finish();
}

}  // namespace services
