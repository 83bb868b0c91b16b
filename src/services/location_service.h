#pragma once

#include "helpers/http_helper.h"
#include "services/state_paths.h"

namespace services {

/// Fetches where the device stands, keeps the answer for other software in
/// "/var/lum-all/school_info" and points syslog-ng forwarding at the statistics
/// server of the device's subnet. Called once per agent start; keeps no state.
class location_service {
 public:
  explicit location_service(helpers::http_helper client = {}, state_paths paths = state_paths())
      : client_(client), paths_(std::move(paths)) {}

  /// 0 when the location was stored and syslog-ng forwards to the right server
  /// (just updated and restarted, or already so); -1 on any failure, logged
  /// once. Steps already done stay done; nothing is retried.
  [[nodiscard]] int set_location();

 private:
  helpers::http_helper client_;
  state_paths paths_;
};

}  // namespace services
