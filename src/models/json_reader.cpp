#include "models/json_reader.h"

#include <cstdint>
#include <limits>

namespace models {

using nlohmann::json;

json parse_lenient_object(const std::string& body) {
  if (!body.empty() && body[0] != '{' && body[0] != '[' && body[0] != 'n') {
    throw json::parse_error::create(101, 1,
                                    "syntax error while parsing value - unexpected character; expected '{', '[' or "
                                    "null",
                                    nullptr);
  }
  json value;
  nlohmann::detail::json_sax_dom_parser<json> builder(value, true);
  // Not strict: what follows the end of the value is ignored.
  json::sax_parse(body, &builder, json::input_format_t::json, false);
  if (value.is_null() || (value.is_array() && value.empty())) return json::object();
  if (!value.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(), nullptr);
  }
  return value;
}

namespace {

const json* member_of(const json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return nullptr;
  return &*member;
}

template <class T>
void read_typed(const json& object, const char* key, T& out) {
  if (const json* member = member_of(object, key)) out = member->get<T>();
}

// Integers must be numbers (not booleans) that fit: a value beyond the range
// must not wrap into one that looks valid.
template <class Integer>
void read_integer(const json& object, const char* key, Integer& out) {
  const json* member = member_of(object, key);
  if (member == nullptr) return;
  if (!member->is_number()) {
    throw json::type_error::create(302, std::string("type must be number, but is ") + member->type_name(), member);
  }
  using limits = std::numeric_limits<Integer>;
  bool fits = false;
  if (member->is_number_unsigned()) {
    fits = member->get<std::uint64_t>() <= static_cast<std::uint64_t>(limits::max());
  } else if (member->is_number_integer()) {
    const std::int64_t value = member->get<std::int64_t>();
    fits = value >= limits::min() && value <= limits::max();
  } else {
    // The bounds as doubles: -2^(n-1) is exact and the range ends below 2^(n-1).
    const double value = member->get<double>();
    fits = value >= static_cast<double>(limits::min()) && value < -static_cast<double>(limits::min());
  }
  if (!fits) {
    throw json::out_of_range::create(406, std::string("number out of range for \"") + key + "\"", member);
  }
  out = member->is_number_float() ? static_cast<Integer>(member->get<double>()) : member->get<Integer>();
}

}  // namespace

void read_field(const json& object, const char* key, std::string& out) { read_typed(object, key, out); }
void read_field(const json& object, const char* key, bool& out) { read_typed(object, key, out); }
void read_field(const json& object, const char* key, std::int32_t& out) { read_integer(object, key, out); }
void read_field(const json& object, const char* key, std::int64_t& out) { read_integer(object, key, out); }
void read_field(const json& object, const char* key, double& out) {
  const json* member = member_of(object, key);
  if (member == nullptr) return;
  if (!member->is_number()) {
    throw json::type_error::create(302, std::string("type must be number, but is ") + member->type_name(), member);
  }
  out = member->get<double>();
}

}  // namespace models
