/*
 * Reads one JSON object from a server answer with the library's event (SAX) parser instead of
 * building a tree. answer_handler follows the nesting depth, keeps only the scalar values of
 * wanted top-level members in member_value slots, and stops the parser when the nesting goes too
 * deep. read_object then checks the shape of the answer and converts each filled slot into its
 * field's destination through assign and assign_integer. Every failure uses the library's error
 * ids and message format.
 */
#include "models/json_reader.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace models {
namespace {

using nlohmann::json;

// The text copies the form of the library's own exception messages,
// "[json.exception.<kind>.<code>] ...", so failures raised here read like the parser's.
parse_failure library_failure(const char* kind, int code, const std::string& text) {
  return {code, "[json.exception." + std::string(kind) + "." + std::to_string(code) + "] " + text};
}

// A member's value as far as a reader needs it: scalars whole, containers by
// their kind only.
struct member_value {
  // The three numeric kinds keep the parser's distinction so that range checks use the exact
  // value, and type_name calls all three "number".
  enum class type { null, boolean, integer, unsigned_integer, real, string, object, array };
  type kind = type::null;
  bool flag = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text{};

  const char* type_name() const {
    switch (kind) {
      case type::null: return "null";
      case type::boolean: return "boolean";
      case type::string: return "string";
      case type::object: return "object";
      case type::array: return "array";
      default: return "number";
    }
  }
};

// Receives the parser's events. Only the wanted members of the top-level
// object are kept; everything below it is only counted, never built, and the
// parser is stopped the moment the nesting goes beyond the limit. So a hostile
// answer can neither exhaust memory with a deep or a wide tree nor make the
// parser read on after the refusal.
class answer_handler {
 public:
  // There is one empty slot per wanted field, in the same order, and a slot is filled only when
  // its member is seen with a value.
  explicit answer_handler(const std::vector<field>& wanted) : wanted_(wanted), values_(wanted.size()) {}

  const std::vector<std::optional<member_value>>& values() const { return values_; }
  const std::optional<parse_failure>& failure() const { return failure_; }
  // An empty top-level array never sets the flag, so read_object accepts it as an object without
  // members.
  bool top_is_non_empty_array() const { return top_ == top::array && array_has_elements_; }

  using type = member_value::type;
  bool null() { return value({}); }
  bool boolean(bool v) { return value({.kind = type::boolean, .flag = v}); }
  bool number_integer(std::int64_t v) { return value({.kind = type::integer, .integer = v}); }
  bool number_unsigned(std::uint64_t v) { return value({.kind = type::unsigned_integer, .unsigned_integer = v}); }
  bool number_float(double v, const std::string&) { return value({.kind = type::real, .real = v}); }
  bool string(std::string& v) { return value({.kind = type::string, .text = std::move(v)}); }
  bool binary(json::binary_t&) { return value({}); }

  bool start_object(std::size_t) { return open(type::object); }
  bool start_array(std::size_t) { return open(type::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    // Keys of nested objects, and any key while the top value is an array, select no slot.
    if (!in_top_object()) return true;
    // It is cleared first so that the value of an unwanted key does not land in the slot of the
    // member before it.
    current_.reset();
    // There is no early exit, so if a key is wanted twice the later field gets the value and the
    // earlier slot stays empty.
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (name == wanted_[i].key()) current_ = i;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    failure_ = parse_failure{error.id, error.what()};
    return false;
  }

 private:
  enum class top { none, object, array };

  bool in_top_object() const { return depth_ == 1 && top_ == top::object; }

  bool value(member_value v) {
    if (in_top_object()) {
      // Overwriting the slot is what makes the last of a repeated key count.
      if (current_) values_[*current_] = std::move(v);
    } else if (depth_ == 1) {
      array_has_elements_ = true;
    }
    return true;
  }

  bool open(type kind) {
    // The check comes before the increment. With a limit of 64, containers at depths 0 to 63 open,
    // and the one that would be the 65th level stops the parser. failure_ is set so that
    // read_object has a message to return.
    if (depth_ == kMaxAnswerDepth) {
      failure_ = library_failure("parse_error", 101,
                                 "parse error: syntax error while parsing value - nesting deeper than " +
                                     std::to_string(kMaxAnswerDepth) + " levels");
      return false;
    }
    if (depth_ == 0) {
      // Only the outermost container sets top_. A bare null opens none, so top_ stays none and the
      // result is empty.
      top_ = kind == type::object ? top::object : top::array;
    } else {
      (void)value({.kind = kind});
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  const std::vector<field>& wanted_;
  std::vector<std::optional<member_value>> values_;
  std::optional<std::size_t> current_;  // the wanted member the next value belongs to
  std::optional<parse_failure> failure_;
  int depth_ = 0;
  top top_ = top::none;
  bool array_has_elements_ = false;
};

std::optional<parse_failure> wrong_type(const char* expected, const member_value& value) {
  return library_failure("type_error", 302, std::string("type must be ") + expected + ", but is " + value.type_name());
}

// Integers must be numbers (not booleans) that fit: a value beyond the range
// must not wrap into one that looks valid. A fraction is cut toward zero.
template <class Integer>
std::optional<parse_failure> assign_integer(const char* key, const member_value& value, Integer& out) {
  using limits = std::numeric_limits<Integer>;
  using type = member_value::type;
  bool fits = false;
  if (value.kind == type::unsigned_integer) {
    // For int32_t, 3000000000 arrives as unsigned and exceeds 2147483647, so it is refused with
    // 406 instead of wrapping to a negative number.
    fits = value.unsigned_integer <= static_cast<std::uint64_t>(limits::max());
    if (fits) out = static_cast<Integer>(value.unsigned_integer);
  } else if (value.kind == type::integer) {
    fits = value.integer >= limits::min() && value.integer <= limits::max();
    if (fits) out = static_cast<Integer>(value.integer);
  } else if (value.kind == type::real) {
    // The bounds as doubles: -2^(n-1) is exact and the range ends below 2^(n-1).
    fits = value.real >= static_cast<double>(limits::min()) && value.real < -static_cast<double>(limits::min());
    // The cast truncates, so for int32_t 2147483647.9 becomes 2147483647 and -2.5 becomes -2.
    if (fits) out = static_cast<Integer>(value.real);
  } else {
    return wrong_type("number", value);
  }
  if (fits) return std::nullopt;
  return library_failure("out_of_range", 406, std::string("number out of range for \"") + key + "\"");
}

std::optional<parse_failure> assign(const char* key, const member_value& value, const field::destination& out) {
  using type = member_value::type;
  // A null member counts as absent, and the destination keeps what it held.
  if (value.kind == type::null) return std::nullopt;
  if (auto* const* text = std::get_if<std::string*>(&out)) {
    if (value.kind != type::string) return wrong_type("string", value);
    **text = value.text;
    return std::nullopt;
  }
  if (auto* const* flag = std::get_if<bool*>(&out)) {
    if (value.kind != type::boolean) return wrong_type("boolean", value);
    **flag = value.flag;
    return std::nullopt;
  }
  if (auto* const* small = std::get_if<std::int32_t*>(&out)) return assign_integer(key, value, **small);
  if (auto* const* large = std::get_if<std::int64_t*>(&out)) return assign_integer(key, value, **large);
  // The other four alternatives returned above, so the variant holds double* here, and integers of
  // either sign widen to double.
  double& real = *std::get<double*>(out);
  switch (value.kind) {
    case type::unsigned_integer: real = static_cast<double>(value.unsigned_integer); break;
    case type::integer: real = static_cast<double>(value.integer); break;
    case type::real: real = value.real; break;
    default: return wrong_type("number", value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<parse_failure> read_object(const std::string& body, std::initializer_list<field> fields) {
  // Only the first byte is tested, so leading white space also fails here. An empty body passes
  // this test and is refused by the parser.
  if (!body.empty() && body[0] != '{' && body[0] != '[' && body[0] != 'n') {
    return library_failure("parse_error", 101,
                           "parse error at byte 1: syntax error while parsing value - unexpected character; "
                           "expected '{', '[' or null");
  }
  try {
    // The handler keeps a reference to this vector, so the vector is declared first and outlives
    // the handler.
    const std::vector<field> wanted(fields);
    answer_handler handler(wanted);
    // Not strict: what follows the end of the value is ignored.
    if (!json::sax_parse(body, &handler, json::input_format_t::json, false)) {
      return handler.failure().value_or(library_failure("parse_error", 101, "parse error"));
    }
    if (handler.top_is_non_empty_array()) {
      return library_failure("type_error", 302, "type must be object, but is array");
    }
    // Destinations are written in field order and the first conversion failure returns at once, so
    // earlier fields may already be set.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const auto& value = handler.values()[i];
      if (!value) continue;
      if (auto failure = assign(wanted[i].key(), *value, wanted[i].out())) return failure;
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    // Any standard exception that escapes, such as an allocation failure, becomes code -1, so the
    // function does not throw.
    return parse_failure{-1, error.what()};
  }
}

}  // namespace models
