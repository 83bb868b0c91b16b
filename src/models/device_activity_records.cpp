#include "models/device_activity_records.h"

#include "models/json_reader.h"
#include "models/json_writer.h"

namespace models {

std::string to_json(const device_activity_request& request) {
  return json_object_writer()
      .string("deviceId", request.device_id)
      .string("agentVersion", request.agent_version)
      .string("agentRelease", request.agent_release)
      .string("agentDate", request.agent_date)
      .integer("agentUptime", request.agent_uptime)
      .string("distributionBuild", request.distribution_build)
      .string("distributionInstall", request.distribution_install)
      .integer("armUptime", request.arm_uptime)
      .string("osName", request.os_name)
      .string("ip", request.ip)
      .string_array("macAddresses", request.macAddresses)
      .string("deviceTypeName", request.device_type_name)
      .string("lumIdentifyVersion", request.lum_identify_version)
      .string("lumIdentifyDate", request.lum_identify_date)
      .string("lumAuthVersion", request.lum_auth_version)
      .string("lumAuthDate", request.lum_auth_date)
      .string("lumAppstoreVersion", request.lum_appstore_version)
      .string("lumAppstoreDate", request.lum_appstore_date)
      .string("lumVersion", request.lum_version)
      .string("lumVersionSetDate", request.lum_version_set_date)
      .string("lumVersionUpdateDate", request.lum_version_update_date)
      .string("agentOkrvVersion", request.activity_agent_okrv_version)
      .string("distributionVersion", request.activity_distribution_version)
      .finish();
}

std::string to_json(const uptime_request& request) {
  return json_object_writer()
      .integer("armUptime", request.arm_uptime)
      .integer("agentUptime", request.agent_uptime)
      .string("deviceId", request.device_id)
      .string("ip", request.ip)
      .finish();
}

std::optional<parse_failure> from_json(const std::string& body, ping_response& out) {
  out = ping_response{};
  return read_object(body, {{"sendDelay", out.send_delay}});
}

}  // namespace models
