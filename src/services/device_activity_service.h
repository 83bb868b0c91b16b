#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "helpers/cadence.h"
#include "helpers/clock.h"
#include "helpers/http_helper.h"
#include "helpers/service_loop.h"
#include "helpers/sleeper.h"
#include "services/activity_sources.h"
#include "services/state_paths.h"

namespace services {

/// Tells the monitoring server that the device and the agent are alive: a full
/// activity report when the reported facts changed or the last accepted full
/// report is five periods old, otherwise a small uptime report. Runs on its own
/// service thread for the life of the agent.
class device_activity_service {
 public:
  /// `hash_path` keeps the fingerprint of the last full report the server
  /// accepted; its modification time is when that happened. A full report is
  /// forced once that is 5 × `period_seconds` ago.
  explicit device_activity_service(std::string hash_path = state_paths().activity_fingerprint(),
                                   std::int64_t period_seconds = 86400,
                                   helpers::sleeper& pause = helpers::real_sleeper(), helpers::http_helper client = {},
                                   const helpers::clock& clock = helpers::system_clock(),
                                   helpers::random_source& random = helpers::system_random())
      : hash_path_(std::move(hash_path)),
        period_seconds_(period_seconds),
        pause_(pause),
        client_(client),
        clock_(clock),
        random_(random) {}
  virtual ~device_activity_service() = default;
  device_activity_service(const device_activity_service&) = delete;
  device_activity_service& operator=(const device_activity_service&) = delete;

  /// The report loop; returns only when the agent is stopping. Pauses the
  /// server's delay after a report it accepted, 5 minutes after a failure (an
  /// escaped exception included, which is logged) and 60 seconds, or until
  /// registration is announced, while the device is not registered. The
  /// server's delay and the 5 minutes are periods: the first wait is a phase
  /// drawn over one, the later ones take ±10 % (helpers::cadence_wait).
  void start();

  /// Fills `url` and `body` (expected empty) with this cycle's report for the
  /// device; always 0. A full report is remembered, so that send() can record
  /// its fingerprint once the server accepted it.
  int get_request_data(std::string device_id, std::string& url, std::string& body);

  /// Posts `body` to `url`: 0 when the server answered 200 with a readable
  /// answer, -1 otherwise. `delay` is always set: the server's "sendDelay" when
  /// it lies in 1..60, else 5 (minutes). A 200 to the full report built last
  /// stores its fingerprint. Virtual so that tests can make a cycle throw.
  [[nodiscard]] virtual int send(std::string url, std::string body, int& delay);

 private:
  /// A full report waiting for the server's 200 before its fingerprint is stored.
  struct pending_fingerprint {
    std::string body;
    std::string hash;
  };

  /// One turn of the loop: a report, or the unregistered warning.
  helpers::loop_pause cycle();
  void store_fingerprint(const std::string& hash);

  std::string hash_path_;
  std::int64_t period_seconds_;
  helpers::sleeper& pause_;
  helpers::http_helper client_;
  const helpers::clock& clock_;
  helpers::random_source& random_;
  std::optional<pending_fingerprint> pending_;
  // The command answers of earlier cycles, for this service's thread alone.
  activity_sources sources_;
};

}  // namespace services
