#include "models/json_writer.h"

#include <cstdio>

namespace models {
namespace {

void append_unicode_escape(std::string& out, unsigned char byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
  out += escape;
}

// The length of the well-formed UTF-8 sequence starting at `text[0]`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // bounds of the second byte (no overlongs, surrogates, > U+10FFFF)
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool needs_escape(unsigned char c, solidus mode) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == '/' && mode == solidus::escaped);
}

}  // namespace

void append_json_string(std::string& out, std::string_view value, solidus mode) {
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    // Copy the run of characters that need nothing in one go.
    std::size_t run = i;
    while (run < value.size() && !needs_escape(static_cast<unsigned char>(value[run]), mode)) ++run;
    out.append(value.data() + i, run - i);
    i = run;
    if (i == value.size()) break;

    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(value.substr(i));
      if (length == 0) {
        append_unicode_escape(out, c);
        ++i;
      } else {
        out.append(value.data() + i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_unicode_escape(out, c); break;
    }
    ++i;
  }
  out += '"';
}

json_object_writer::json_object_writer(solidus mode, std::size_t expected_size) : mode_(mode) {
  text_.reserve(expected_size + 2);
  text_ += '{';
}

void json_object_writer::key(std::string_view name) {
  if (text_.size() > 1) text_ += ',';
  append_json_string(text_, name, mode_);
  text_ += ':';
}

json_object_writer& json_object_writer::string(std::string_view name, std::string_view value) {
  key(name);
  append_json_string(text_, value, mode_);
  return *this;
}

json_object_writer& json_object_writer::integer(std::string_view name, std::int64_t value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

json_object_writer& json_object_writer::boolean(std::string_view name, bool value) {
  key(name);
  text_ += value ? "true" : "false";
  return *this;
}

json_object_writer& json_object_writer::string_array(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  text_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text_ += ',';
    append_json_string(text_, values[i], mode_);
  }
  text_ += ']';
  return *this;
}

std::string json_object_writer::finish() {
  text_ += '}';
  return std::move(text_);
}

}  // namespace models
