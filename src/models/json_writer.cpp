#include "models/json_writer.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "models/base64.h"
#include "models/utf8.h"

namespace models {
namespace {

void append_unicode_escape(std::string& out, unsigned char byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
  out += escape;
}

// Which bytes leave the plain copy: one table per mode, since large outputs
// go through here byte by byte.
using escape_table = std::array<bool, 256>;

constexpr escape_table make_escape_table(solidus mode) {
  escape_table table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == '/' && mode == solidus::escaped);
  }
  return table;
}

constexpr escape_table kPlainEscapes = make_escape_table(solidus::plain);
constexpr escape_table kSolidusEscapes = make_escape_table(solidus::escaped);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes is `byte` (the classic zero-byte test).
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighBits;
}

// Whether any of the eight bytes at `text` needs more than a plain copy.
bool word_needs_escape(const char* text, solidus mode) {
  std::uint64_t word = 0;
  std::memcpy(&word, text, sizeof word);
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighBits;  // below 0x20
  const std::uint64_t special = has_byte(word, '"') | has_byte(word, '\\') |
                                (mode == solidus::escaped ? has_byte(word, '/') : 0);
  return ((word & kHighBits) | control | special) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view value, solidus mode) {
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  const escape_table& escapes = mode == solidus::escaped ? kSolidusEscapes : kPlainEscapes;
  std::size_t i = 0;
  while (i < value.size()) {
    // Copy the run of characters that need nothing in one go, skipping eight
    // plain bytes at a time where it can.
    std::size_t run = i;
    while (run + 8 <= value.size() && !word_needs_escape(value.data() + run, mode)) run += 8;
    while (run < value.size() && !escapes[static_cast<unsigned char>(value[run])]) ++run;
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

json_object_writer::json_object_writer(solidus mode, std::size_t expected_size, std::string buffer)
    : text_(std::move(buffer)), mode_(mode) {
  text_.clear();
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

json_object_writer& json_object_writer::base64(std::string_view name, std::string_view bytes) {
  key(name);
  text_ += '"';
  // The text is written in place, in steps small enough to stay in the
  // processor's nearest cache. Room is made once, for a solidus in every
  // sixteenth character (random bytes give one in 64), and grows only when a
  // step's worst case (every character an escaped solidus) would not fit.
  constexpr std::size_t kStep = 3 * 1024;
  constexpr std::size_t kStepRoom = 2 * base64_size(kStep);
  const base64_alphabet alphabet =
      mode_ == solidus::escaped ? base64_alphabet::standard_in_json : base64_alphabet::standard;
  const std::size_t text = base64_size(bytes.size());
  std::size_t end = text_.size();
  text_.resize(end + text + text / 16 + kStepRoom);
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    if (text_.size() - end < kStepRoom) text_.resize(2 * text_.size() + kStepRoom);
    end = static_cast<std::size_t>(base64_write(bytes.substr(at, kStep), text_.data() + end, alphabet) - text_.data());
  }
  text_.resize(end);
  text_ += '"';
  return *this;
}

std::string json_object_writer::finish() {
  text_ += '}';
  return std::move(text_);
}

}  // namespace models
