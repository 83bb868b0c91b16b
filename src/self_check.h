#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "helpers/clock.h"
#include "helpers/http_helper.h"
#include "helpers/instance_lock.h"
#include "helpers/proxy_settings.h"
#include "helpers/settings_helper.h"
#include "helpers/tls_verification.h"
#include "services/result_spool.h"
#include "services/state_paths.h"

// The technician's diagnosis, "zaz-aradud-edera --check": one line per item,
// in words, about whether the agent can work on this device. It only reads:
// no report is sent, no job fetched, no file written, nothing logged (the
// agent's log stays the agent's own), and the servers see at most a TCP
// connection and a TLS handshake.
namespace agent {

/// One item of the diagnosis.
struct check_line {
  enum class verdict {
    ok,       ///< as it should be
    note,     ///< worth knowing, but the agent can work (a new device is not yet registered)
    failure,  ///< the agent cannot work until this is fixed
  };
  verdict outcome;
  std::string text;
  bool operator==(const check_line&) const = default;
};

/// The configuration file's keys, one line each: the servers' host is a
/// failure when missing, unusable TLS keys are a failure, unknown keys and
/// values the agent replaces by a default are notes. `verification` is the
/// configuration's TLS verification with its CA file already checked. Reads
/// nothing; logs nothing.
[[nodiscard]] std::vector<check_line> check_configuration_keys(const helpers::config_map& conf,
                                                              const helpers::tls_verification& verification);

/// How far the connection to one server came ("what" names the server), as the
/// lines of name resolution, TCP connection and TLS handshake, or, through
/// `proxy` (not empty), of the proxy's tunnel and the TLS handshake; the first
/// stage that failed ends the list. Logs nothing.
[[nodiscard]] std::vector<check_line> check_connection(const std::string& what, const std::string& host,
                                                       std::uint32_t port, const helpers::connection_probe& probe,
                                                       const helpers::tls_verification& verification,
                                                       const std::string& proxy = {});

/// The proxy lines of the diagnosis: which proxy the servers are checked
/// through, the service's (`service`, from its unit's environment) or, when
/// that could not be read (`unread` says why), this process's own; and a note
/// when this process's own (`own`) differs from the one used. `host` is the
/// servers' host. Logs nothing.
[[nodiscard]] std::vector<check_line> check_proxy(const std::optional<helpers::proxy_setting>& service,
                                                  const std::string& unread, const helpers::proxy_setting& own,
                                                  const std::string& host);

/// The age of the last full activity report the server accepted, in words,
/// from the modification time of its fingerprint file (nothing: no report yet).
[[nodiscard]] check_line check_activity_report(std::optional<std::int64_t> accepted_at, std::int64_t now);

/// Whether an agent runs now: the holder of the single-instance lock (0: none).
[[nodiscard]] check_line check_running_agent(pid_t holder);

/// What waits in the result spool: the results (a note when there are any,
/// with the oldest one's age and the bytes) and the damaged entries set aside.
[[nodiscard]] std::vector<check_line> check_spool(const services::result_spool::summary& spool);

/// Everything the diagnosis needs from outside, so that tests can aim it.
struct check_environment {
  services::state_paths paths = services::state_paths();
  const helpers::clock* clock = &helpers::system_clock();
  /// Bounds the connection probe: the whole diagnosis stays under a minute.
  helpers::transfer_limits limits{.connect_timeout = std::chrono::seconds(20)};
  /// The directory of the agent's single-instance lock.
  std::string instance_lock = helpers::kInstanceLockDirectory;
};

/// Runs the whole diagnosis and prints it to `out`, a line per item and a
/// final verdict. Returns the exit status: 0 when the agent can work (the
/// configuration readable, the servers named, resolvable and reachable with
/// the configured verification), 1 otherwise, and 1 at once, after saying
/// so, without root. Main thread only (it mutes the process's syslog).
int run_self_check(std::FILE* out, const check_environment& environment = check_environment());

}  // namespace agent
