#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

namespace models {

/// Why a server answer could not be read: the JSON library's error number and text.
struct parse_failure {
  int code = 0;
  std::string message;
};

/// Answers nested deeper than this are refused the moment the parser gets there.
inline constexpr int kMaxAnswerDepth = 64;

/// One member a reader wants from an answer: its key and where its value goes.
/// The key and the destination must outlive the read_object() call.
class field {
 public:
  field(const char* key, std::string& out) : key_(key), out_(&out) {}
  field(const char* key, bool& out) : key_(key), out_(&out) {}
  field(const char* key, std::int32_t& out) : key_(key), out_(&out) {}
  field(const char* key, std::int64_t& out) : key_(key), out_(&out) {}
  field(const char* key, double& out) : key_(key), out_(&out) {}

  [[nodiscard]] const char* key() const { return key_; }
  using destination = std::variant<std::string*, bool*, std::int32_t*, std::int64_t*, double*>;
  [[nodiscard]] const destination& out() const { return out_; }

 private:
  const char* key_;
  destination out_;
};

/// Reads a server answer that should be a JSON object, leniently, and stores
/// the members named by `fields`:
///   - the literal null and an empty array count as an object without members;
///   - anything after the end of the value is ignored;
///   - members with other keys are skipped, and of a repeated key the last counts;
///   - a wanted member that is absent or null leaves its destination unchanged.
/// It fails for an empty body, a body that does not start with an object, an
/// array or null (leading white space included), a non-empty array, JSON that
/// is not well formed, nesting deeper than kMaxAnswerDepth, and a wanted member
/// of the wrong type or out of its integer range. Only the wanted members are
/// kept while reading, so memory stays within the size of the body whatever its
/// shape. After a failure the destinations may hold some members: discard them.
/// Never throws; any thread.
[[nodiscard]] std::optional<parse_failure> read_object(const std::string& body, std::initializer_list<field> fields);

}  // namespace models
