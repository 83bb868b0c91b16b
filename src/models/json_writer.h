#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace models {

/// How a string value is escaped. Quotation mark, reverse solidus and control
/// characters always are; the job server's records also escape the solidus.
/// Bytes that are not valid UTF-8 are written as \u00XX (the byte as a Latin-1
/// character), so any byte string can be sent and nothing is rejected or lost.
enum class solidus { plain, escaped };

/// Appends `value` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view value, solidus mode = solidus::plain);

/// Writes one compact JSON object (no white space between tokens), members in
/// the order they are added. Not thread-safe; one writer per body.
class json_object_writer {
 public:
  /// `buffer` lends its storage: its content is dropped, its capacity reused.
  explicit json_object_writer(solidus mode = solidus::plain, std::size_t expected_size = 0, std::string buffer = {});

  json_object_writer& string(std::string_view key, std::string_view value);
  json_object_writer& integer(std::string_view key, std::int64_t value);
  json_object_writer& boolean(std::string_view key, bool value);
  json_object_writer& string_array(std::string_view key, const std::vector<std::string>& values);
  /// A string member holding the standard-alphabet Base64 text of `bytes`,
  /// encoded straight into the object: no copy of the text is made elsewhere.
  json_object_writer& base64(std::string_view key, std::string_view bytes);

  /// The finished object; the writer is spent.
  [[nodiscard]] std::string finish();

 private:
  void key(std::string_view name);

  std::string text_;
  solidus mode_;
};

}  // namespace models
