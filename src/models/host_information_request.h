#pragma once

#include <cstdint>
#include <string>

namespace models {

/// The host inventory uploaded to the management server.
struct host_information_request {
  std::string hostname;
  std::string serial_number;
  std::int32_t trel5_id = 0;  // the inventory tool's device identifier; 0 when unknown
  std::string luminv;         // /etc/luminv in Base64; empty without one
};

/// {"hostname":..,"serialNumber":..,"trel5Id":..,"luminv":..}, compact.
std::string to_json(const host_information_request& request);

}  // namespace models
