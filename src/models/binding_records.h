#pragma once

#include <optional>
#include <string>

namespace models {

struct parse_failure;

/// The management server's answer to the binding check.
struct device_binding_result {
  bool binding = false;  // "binding"
};

/// The management server's answer to the bind request.
struct bind_result {
  bool bind_result = false;  // "bindResult"
};

/// Read the server's answer into `out` (reset first): a missing member, null or
/// an empty array leave the flag false; anything else that is not an object
/// with a boolean member is a failure.
[[nodiscard]] std::optional<parse_failure> from_json(const std::string& body, device_binding_result& out);
[[nodiscard]] std::optional<parse_failure> from_json(const std::string& body, bind_result& out);

}  // namespace models
