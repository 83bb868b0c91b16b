#pragma once

#include "helpers/cadence.h"
#include "helpers/http_helper.h"
#include "helpers/sleeper.h"
#include "services/state_paths.h"

namespace services {

/// Has the device bound to a school on the management server and remembers
/// that in the binding file, so a bound device costs no request. Runs on its
/// own service thread for the life of the agent.
class binding_service {
 public:
  explicit binding_service(helpers::sleeper& pause = helpers::real_sleeper(), helpers::http_helper client = {},
                           state_paths paths = state_paths(), helpers::random_source& random = helpers::system_random())
      : pause_(pause), client_(client), paths_(std::move(paths)), random_(random) {}
  virtual ~binding_service() = default;
  binding_service(const binding_service&) = delete;
  binding_service& operator=(const binding_service&) = delete;

  /// The binding loop; returns only when the agent is stopping. After each
  /// cycle it pauses 12 hours when the device is bound, 60 seconds (or until
  /// registration is announced) when it is not registered, and 30 minutes after
  /// a failure, an escaped exception included, which is logged. The 12 hours
  /// and 30 minutes are periods: the first wait is a phase drawn over one, the
  /// later ones take ±10 % (helpers::cadence_wait).
  void start();

  /// One cycle: 0 when the device is bound (from the binding file or just
  /// confirmed by the server), 1 when it is not registered yet, -1 on any
  /// failure, logged once. Virtual so that tests can make a cycle throw.
  [[nodiscard]] virtual int bind();

 private:
  helpers::sleeper& pause_;
  helpers::http_helper client_;
  state_paths paths_;
  helpers::random_source& random_;
};

}  // namespace services
