#include "models/host_information_request.h"

#include "models/json_writer.h"

namespace models {

std::string to_json(const host_information_request& request) {
  // The inventory file dominates the body; reserve for it once.
  return json_object_writer(solidus::plain, request.luminv.size() + request.hostname.size() + 96)
      .string("hostname", request.hostname)
      .string("serialNumber", request.serial_number)
      .integer("trel5Id", request.trel5_id)
      .string("luminv", request.luminv)
      .finish();
}

}  // namespace models
