#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace models {

struct parse_failure;

/// Where the management server places this device.
struct location_response {
  std::string administrative_district;  // "administrativeDistrict"
  std::int64_t school_id = 0;           // "schoolId"
  std::string school;                   // "school"
  std::int64_t building_id = 0;         // "buildingId"
  std::string address;                  // "address"
  double latitude = 0.0;                // "latitude"
  double longitude = 0.0;               // "longitude"
  std::string device_subnet;            // "deviceSubnet": CIDR text such as 10.12.34.0/24
};

/// Reads the server's answer into `out` (reset first). Missing or null members
/// keep their defaults and the bare null is an empty location; a member of the
/// wrong type or anything that is not an object is a failure.
[[nodiscard]] std::optional<parse_failure> from_json(const std::string& body, location_response& out);

}  // namespace models
