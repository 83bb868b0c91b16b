#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace models {

struct parse_failure;

/// The full activity report: agent and platform package versions, OS and
/// distribution facts, network identity and uptimes. Text members stay empty
/// when their source fails.
struct device_activity_request {
  std::string device_id;
  std::string agent_version;
  std::string agent_release;
  std::string agent_date;
  std::int64_t agent_uptime = 0;
  std::string distribution_build;
  std::string distribution_install;
  std::int64_t arm_uptime = 0;
  std::string os_name;
  std::string ip;
  std::vector<std::string> macAddresses;
  std::string device_type_name;
  std::string lum_identify_version;
  std::string lum_identify_date;
  std::string lum_auth_version;
  std::string lum_auth_date;
  std::string lum_appstore_version;
  std::string lum_appstore_date;
  std::string lum_version;
  std::string lum_version_set_date;
  std::string lum_version_update_date;
  std::string activity_agent_okrv_version;
  std::string activity_distribution_version;
};

/// The small report sent while nothing but the uptimes changed.
struct uptime_request {
  std::string device_id;
  std::int64_t agent_uptime = 0;
  std::int64_t arm_uptime = 0;
  std::string ip;
};

/// The server's answer to either report.
struct ping_response {
  std::int32_t send_delay = 0;  // "sendDelay": minutes until the next report
};

/// Compact JSON, members in declaration order.
std::string to_json(const device_activity_request& request);
/// Compact JSON in the server's order: "armUptime", "agentUptime", "deviceId", "ip".
std::string to_json(const uptime_request& request);

/// Reads the server's answer into `out` (reset first): a missing "sendDelay",
/// null or an empty array leave 0; anything else that is not an object with an
/// integer "sendDelay" in range is a failure.
[[nodiscard]] std::optional<parse_failure> from_json(const std::string& body, ping_response& out);

}  // namespace models
