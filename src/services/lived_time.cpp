#include "services/lived_time.h"

#include <algorithm>

#include "helpers/agent_version.h"
#include "models/json_reader.h"
#include "models/json_writer.h"

namespace services {
namespace {

bool plausible(std::int64_t wall_seconds) { return wall_seconds >= helpers::kAgentBuildEpoch; }

}  // namespace

void lived_time::start(const std::string& saved, std::int64_t fallback) {
  const helpers::monotonic_reading now = clock_.monotonic();
  boot_ = now.boot_id;
  base_monotonic_ = now.seconds;
  base_lived_ = fallback;

  std::string boot;
  std::int64_t monotonic = -1;
  std::int64_t wall = 0;
  std::int64_t lived = -1;
  if (saved.empty() ||
      models::read_object(saved, {{"boot", boot}, {"monotonic", monotonic}, {"wall", wall}, {"lived", lived}}) ||
      monotonic < 0 || lived < 0) {
    return;
  }
  if (boot == now.boot_id && monotonic <= now.seconds) {
    base_monotonic_ = monotonic;
    base_lived_ = lived;
    return;
  }
  // A new boot: the monotonic clock started again from zero.
  const std::int64_t wall_at_boot = clock_.now_seconds() - now.seconds;
  const bool believable = plausible(wall) && plausible(clock_.now_seconds());
  base_monotonic_ = 0;
  base_lived_ = lived + (believable ? std::max<std::int64_t>(0, wall_at_boot - wall) : 0);
}

std::int64_t lived_time::now() const {
  const helpers::monotonic_reading reading = clock_.monotonic();
  return base_lived_ + std::max<std::int64_t>(0, reading.seconds - base_monotonic_);
}

std::string lived_time::reading() const {
  return models::json_object_writer()
      .string("boot", boot_)
      .integer("monotonic", clock_.monotonic().seconds)
      .integer("wall", clock_.now_seconds())
      .integer("lived", now())
      .finish();
}

}  // namespace services
