#pragma once

// The answer readers (models/*) read leniently; nlohmann's strict parser is
// the oracle for the bodies both accept: an object that starts the body.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace fuzz {

/// The object a body holds for the strict parser, when the body starts with
/// "{" and is nothing but that object (white space around it allowed).
inline std::optional<nlohmann::json> strict_object(const std::string& body) {
  if (body.empty() || body[0] != '{') return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

/// What a reader must make of one member.
enum class member { absent, read, refused, unsure };

/// How member `key` of `object` must be read into a T, and its value when read.
template <class T>
member expected_member(const nlohmann::json& object, const char* key, T& value) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return member::absent;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) return member::refused;
    value = found->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!found->is_boolean()) return member::refused;
    value = found->get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!found->is_number()) return member::refused;
    value = found->get<double>();
  } else {
    static_assert(std::is_integral_v<T>);
    if (!found->is_number()) return member::refused;
    if (found->is_number_float()) return member::unsure;  // truncation rules are the reader's own
    using limits = std::numeric_limits<T>;
    if (found->is_number_unsigned()) {
      const auto number = found->get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(limits::max())) return member::refused;
      value = static_cast<T>(number);
    } else {
      const auto number = found->get<std::int64_t>();
      if (number < limits::min() || number > limits::max()) return member::refused;
      value = static_cast<T>(number);
    }
  }
  return member::read;
}

}  // namespace fuzz
