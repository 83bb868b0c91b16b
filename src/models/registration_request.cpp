/*
 * Serializes a registration_request as one compact JSON object through json_object_writer, each
 * member under its own key.
 */
#include "models/registration_request.h"

#include "models/json_writer.h"

namespace models {

std::string to_json(const registration_request& request) {
  // The chained calls fix the wire order. A default writer uses plain solidus mode, so "/" is not
  // escaped.
  return json_object_writer()
      .string("mac", request.mac)
      .string_array("macAddresses", request.macAddresses)
      .string("ip", request.ip)
      .string("type", request.type)
      .string("manufacturer", request.manufacturer)
      .string("productName", request.productName)
      .string("biosUuid", request.biosUuid)
      .string("serialNumber", request.serialNumber)
      .string("SKUNumber", request.SKUNumber)
      .string("family", request.family)
      .string("version", request.version)
      .string("agentOkrvVersion", request.agentOkrvVersion)
      .string("distributionVersion", request.distributionVersion)
      .finish();
}

}  // namespace models
