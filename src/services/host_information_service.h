#pragma once

#include <chrono>
#include <string>

#include "helpers/cadence.h"
#include "helpers/http_helper.h"
#include "helpers/sleeper.h"
#include "services/state_paths.h"

namespace services {

/// The wait from the loop's start to its first attempt: 15 minutes, then a
/// phase drawn over 15 more, so that a fleet switched on together does not
/// send its inventories in the same second.
[[nodiscard]] std::chrono::seconds host_information_first_wait(helpers::random_source& random);

/// Uploads the host inventory (host name, serial number, the inventory tool's
/// device identifier and /etc/luminv) to the management server whenever it
/// differs from the last one the server accepted. Runs on its own service
/// thread for the life of the agent.
class host_information_service {
 public:
  explicit host_information_service(helpers::sleeper& pause = helpers::real_sleeper(), helpers::http_helper client = {},
                                    state_paths paths = state_paths(),
                                    helpers::random_source& random = helpers::system_random())
      : pause_(pause), client_(client), paths_(std::move(paths)), random_(random) {}
  virtual ~host_information_service() = default;
  host_information_service(const host_information_service&) = delete;
  host_information_service& operator=(const host_information_service&) = delete;

  /// The upload loop; returns only when the agent is stopping. First waits
  /// host_information_first_wait(), then attempts every 12 hours ±10 %
  /// (helpers::cadence_wait); an unregistered device is looked at again after
  /// 60 seconds or as soon as registration is announced. An attempt that
  /// throws is logged and waits for the next 12-hour cycle.
  void start();

  /// One attempt: 0 when the inventory was accepted or is unchanged, 1 when the
  /// device is not registered, the wait status of a failed "hostname", or the
  /// result of send_request(). Virtual so that tests can make an attempt throw.
  [[nodiscard]] virtual int send();

  /// Posts `body` to `url`: 0 on status 200, otherwise the status, or -1 when
  /// no response arrived.
  [[nodiscard]] int send_request(std::string url, std::string body);

  /// The management API URL of `path`: "https://<host>:443/vel/api/" + path.
  std::string get_url(std::string path);

 private:
  helpers::sleeper& pause_;
  helpers::http_helper client_;
  state_paths paths_;
  helpers::random_source& random_;
};

}  // namespace services
