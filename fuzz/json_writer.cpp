// The JSON writer (models/json_writer.h): what it writes is JSON that
// nlohmann's parser reads back to the same members, strings included, bytes
// that are not UTF-8 coming back as the Latin-1 characters of those bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "helpers/base64.h"
#include "models/json_writer.h"

namespace {

// The length of the UTF-8 sequence at the start of `text` when it encodes a
// scalar value in its shortest form, else 0.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (byte(0) < 0x80) return 1;
  if ((byte(0) & 0xE0) == 0xC0) {
    length = 2;
    code = byte(0) & 0x1FU;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    length = 3;
    code = byte(0) & 0x0FU;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    length = 4;
    code = byte(0) & 0x07U;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3FU);
  }
  static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// What a reader gets back for `bytes`: each byte that is not part of a UTF-8
// sequence becomes the character of the same number (two bytes of UTF-8).
std::string read_back_form(std::string_view bytes, bool& all_utf8) {
  std::string result;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_length(bytes.substr(i));
    if (length > 0) {
      result.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    result += static_cast<char>(0xC0 | (byte >> 6));
    result += static_cast<char>(0x80 | (byte & 0x3F));
    all_utf8 = false;
    ++i;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto mode = (data[0] & 1) != 0 ? models::solidus::escaped : models::solidus::plain;
  // Members separated by 0xFF, array items by 0xFE: bytes UTF-8 never uses.
  auto members = fuzz::pieces(fuzz::text_of(data + 1, size - 1), '\xff');
  if (members.size() > 26) members.resize(26);

  models::json_object_writer writer(mode);
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  bool all_utf8 = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view piece = members[i];
    // A distinct first letter keeps the keys apart.
    const std::string key = static_cast<char>('a' + i) + std::string(piece.substr(0, 8));
    const std::string expected_key = read_back_form(key, all_utf8);
    switch (i % 5) {
      case 0:
        writer.string(key, piece);
        expected[expected_key] = read_back_form(piece, all_utf8);
        break;
      case 1: {
        std::vector<std::string> items;
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto item : fuzz::pieces(piece, '\xfe')) {
          items.emplace_back(item);
          array.push_back(read_back_form(item, all_utf8));
        }
        writer.string_array(key, items);
        expected[expected_key] = array;
        break;
      }
      case 2: {
        std::int64_t number = 0;
        std::memcpy(&number, piece.data(), std::min(piece.size(), sizeof number));
        writer.integer(key, number);
        expected[expected_key] = number;
        break;
      }
      case 3:
        writer.boolean(key, piece.size() % 2 == 1);
        expected[expected_key] = piece.size() % 2 == 1;
        break;
      default:
        writer.base64(key, piece);
        expected[expected_key] = helpers::base64_encode(piece, false);
        break;
    }
  }
  const std::string written = writer.finish();

  const auto parsed = nlohmann::ordered_json::parse(written, nullptr, false);
  fuzz::require(!parsed.is_discarded(), "the writer wrote no JSON", written);
  if (parsed != expected) fuzz::require(false, "the JSON reads back to other members", parsed.dump(), expected.dump());
  if (mode == models::solidus::plain && all_utf8) {
    // Then the writer and the library agree on every escape, byte for byte.
    const std::string dumped = parsed.dump();
    fuzz::require(dumped == written, "another text than the library's", written, dumped);
  }
  return 0;
}
