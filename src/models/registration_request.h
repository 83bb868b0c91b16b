#pragma once

#include <string>
#include <vector>

namespace models {

/// The hardware identity a device registers with. Members are named after
/// their JSON keys and kept in wire order.
struct registration_request {
  std::string mac;
  std::vector<std::string> macAddresses;
  std::string ip;
  std::string type;
  std::string manufacturer;
  std::string productName;
  std::string biosUuid;
  std::string serialNumber;
  std::string SKUNumber;
  std::string family;
  std::string version;
  std::string agentOkrvVersion;
  std::string distributionVersion;
};

/// The compact JSON object, every member present and a string (the MAC list an
/// array of strings), in declaration order.
std::string to_json(const registration_request& request);

}  // namespace models
