#pragma once

#include <string>

#include "helpers/cadence.h"
#include "helpers/http_helper.h"
#include "helpers/sleeper.h"
#include "services/state_paths.h"

namespace services {

/// Registers the device with the management server and stores the identifier
/// it returns in the registration file, which every other service waits for.
/// Runs on its own thread until the device is registered.
class registration_service {
 public:
  explicit registration_service(helpers::sleeper& pause = helpers::real_sleeper(), helpers::http_helper client = {},
                                state_paths paths = state_paths(),
                                helpers::random_source& random = helpers::system_random())
      : pause_(pause), client_(client), paths_(std::move(paths)), random_(random) {}
  virtual ~registration_service() = default;
  registration_service(const registration_service&) = delete;
  registration_service& operator=(const registration_service&) = delete;

  /// Attempts registration once a minute; returns once an attempt succeeded or
  /// found the device registered, or when the agent is stopping. An attempt
  /// that throws is logged and counts as failed. The minute is a period: the
  /// first wait is a phase drawn over it, the later ones take ±10 %
  /// (helpers::cadence_wait).
  void start();

  /// One attempt: true when the device is registered, already or now. Every
  /// failure is logged once and gives false. Virtual so that tests can make an
  /// attempt throw.
  [[nodiscard]] virtual bool check_registration();

  /// Whether `text`, as a whole and in any letter case, is a device identifier
  /// (UUID layout, version 0 to 5, variant 0, 8, 9, a or b).
  [[nodiscard]] static bool validate_uuid(const std::string& text);

 private:
  helpers::sleeper& pause_;
  helpers::http_helper client_;
  state_paths paths_;
  helpers::random_source& random_;
};

}  // namespace services
