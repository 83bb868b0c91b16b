#include "helpers/base64.h"

#include <cstddef>

namespace helpers {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64_encode(std::string_view data, bool url) {
  const char* const alphabet = url ? kUrlAlphabet : kStandardAlphabet;
  const char padding = url ? '.' : '=';

  const std::size_t size = data.size();
  const std::size_t whole = size / 3;
  const std::size_t rest = size % 3;

  // Compressed job output of a hundred megabytes comes through here: the text
  // is sized once and filled through a pointer, without per-character appends.
  std::string text((whole + (rest != 0 ? 1 : 0)) * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* out = text.data();

  for (const unsigned char* const end = in + whole * 3; in != end; in += 3, out += 4) {
    const unsigned group = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | unsigned{in[2]};
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 0x3F];
    out[2] = alphabet[(group >> 6) & 0x3F];
    out[3] = alphabet[group & 0x3F];
  }

  if (rest != 0) {
    const unsigned group = (unsigned{in[0]} << 16) | (rest == 2 ? unsigned{in[1]} << 8 : 0U);
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 0x3F];
    out[2] = rest == 2 ? alphabet[(group >> 6) & 0x3F] : padding;
    out[3] = padding;
  }
  return text;
}

}  // namespace helpers
