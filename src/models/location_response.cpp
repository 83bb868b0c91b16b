#include "models/location_response.h"

#include "models/json_reader.h"

namespace models {

std::optional<parse_failure> from_json(const std::string& body, location_response& out) {
  out = location_response{};
  return read_object(body, [&](const nlohmann::json& object) {
    read_field(object, "administrativeDistrict", out.administrative_district);
    read_field(object, "schoolId", out.school_id);
    read_field(object, "school", out.school);
    read_field(object, "buildingId", out.building_id);
    read_field(object, "address", out.address);
    read_field(object, "latitude", out.latitude);
    read_field(object, "longitude", out.longitude);
    read_field(object, "deviceSubnet", out.device_subnet);
  });
}

}  // namespace models
