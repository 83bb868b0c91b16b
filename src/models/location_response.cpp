/*
 * Fills a location_response from the management server's answer by pairing each struct member with
 * its JSON key for read_object.
 */
#include "models/location_response.h"

#include "models/json_reader.h"

namespace models {

std::optional<parse_failure> from_json(const std::string& body, location_response& out) {
  // It is reset first because read_object leaves absent or null members untouched, and they would
  // otherwise keep earlier values.
  out = location_response{};
  return read_object(body, {{"administrativeDistrict", out.administrative_district},
                            {"schoolId", out.school_id},
                            {"school", out.school},
                            {"buildingId", out.building_id},
                            {"address", out.address},
                            {"latitude", out.latitude},
                            {"longitude", out.longitude},
                            {"deviceSubnet", out.device_subnet}});
}

}  // namespace models
