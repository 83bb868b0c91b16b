#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace models {

/// Why a server answer could not be read: the JSON library's error number and text.
struct parse_failure {
  int code = 0;
  std::string message;
};

/// Reads a server answer that should be a JSON object, leniently: the literal
/// null and an empty array count as an object without members, and anything
/// after the end of the value is ignored. It fails for an empty body, a body
/// that does not start with an object, an array or null (leading white space
/// included), a non-empty array, or JSON that is not well formed. `fill` then
/// takes the members it knows with the field readers below, which fail for a
/// member of the wrong type. Nothing throws out of this function.
template <class Fill>
[[nodiscard]] std::optional<parse_failure> read_object(const std::string& body, Fill&& fill);

/// Field readers for `fill`: an absent member or null leaves `out` unchanged.
void read_field(const nlohmann::json& object, const char* key, std::string& out);
void read_field(const nlohmann::json& object, const char* key, bool& out);
void read_field(const nlohmann::json& object, const char* key, std::int32_t& out);
void read_field(const nlohmann::json& object, const char* key, std::int64_t& out);
void read_field(const nlohmann::json& object, const char* key, double& out);

/// The object `read_object` hands to `fill`; throws nlohmann::json::exception.
nlohmann::json parse_lenient_object(const std::string& body);

template <class Fill>
std::optional<parse_failure> read_object(const std::string& body, Fill&& fill) {
  try {
    const nlohmann::json object = parse_lenient_object(body);
    fill(object);
    return std::nullopt;
  } catch (const nlohmann::json::exception& error) {
    return parse_failure{error.id, error.what()};
  } catch (const std::exception& error) {
    return parse_failure{-1, error.what()};
  }
}

}  // namespace models
