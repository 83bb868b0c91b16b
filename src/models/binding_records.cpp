#include "models/binding_records.h"

#include "models/json_reader.h"

namespace models {

std::optional<parse_failure> from_json(const std::string& body, device_binding_result& out) {
  out = device_binding_result{};
  return read_object(body, {{"binding", out.binding}});
}

std::optional<parse_failure> from_json(const std::string& body, bind_result& out) {
  out = bind_result{};
  return read_object(body, {{"bindResult", out.bind_result}});
}

}  // namespace models
