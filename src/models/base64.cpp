#include "models/base64.h"

#include <array>
#include <cstring>

namespace models {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The text of each pair of sextets (twelve bits of input), so that three bytes
// take two lookups: two characters, or up to four with the solidus escaped.
// Compressed job output of a hundred megabytes comes through here.
struct alphabet {
  std::array<char, 64> letters{};
  char padding;
  bool escape_solidus;
  std::array<std::array<char, 4>, 4096> pair_text{};
  std::array<unsigned char, 4096> pair_length{};

  constexpr alphabet(const char (&letters_in)[65], char padding_in, bool escape)
      : padding(padding_in), escape_solidus(escape) {
    for (unsigned i = 0; i < 64; ++i) letters[i] = letters_in[i];
    for (unsigned pair = 0; pair < 4096; ++pair) {
      unsigned length = 0;
      for (const unsigned sextet : {pair >> 6, pair & 0x3F}) {
        if (escaped(sextet)) pair_text[pair][length++] = '\\';
        pair_text[pair][length++] = letters[sextet];
      }
      pair_length[pair] = static_cast<unsigned char>(length);
    }
  }
  constexpr bool escaped(unsigned sextet) const { return escape_solidus && letters[sextet] == '/'; }
};

constexpr alphabet kStandard(kStandardAlphabet, '=', false);
constexpr alphabet kUrl(kUrlAlphabet, '.', false);
constexpr alphabet kStandardInJson(kStandardAlphabet, '=', true);

// Writes four bytes for each pair, of which the next pair overwrites those
// past its length: `out` needs two bytes of room past the text.
char* encode(std::string_view data, char* out, const alphabet& letters) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t rest = data.size() % 3;
  for (const unsigned char* const end = in + (data.size() - rest); in != end; in += 3) {
    const unsigned group = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | unsigned{in[2]};
    for (const unsigned pair : {group >> 12, group & 0xFFF}) {
      std::memcpy(out, letters.pair_text[pair].data(), 4);
      out += letters.pair_length[pair];
    }
  }
  if (rest != 0) {
    const unsigned group = (unsigned{in[0]} << 16) | (rest == 2 ? unsigned{in[1]} << 8 : 0U);
    const unsigned sextets[3] = {group >> 18, (group >> 12) & 0x3F, (group >> 6) & 0x3F};
    for (std::size_t i = 0; i <= rest; ++i) {
      if (letters.escaped(sextets[i])) *out++ = '\\';
      *out++ = letters.letters[sextets[i]];
    }
    for (std::size_t i = rest; i < 3; ++i) *out++ = letters.padding;
  }
  return out;
}

}  // namespace

char* base64_write(std::string_view data, char* out, base64_alphabet alphabet) {
  switch (alphabet) {
    case base64_alphabet::standard: return encode(data, out, kStandard);
    case base64_alphabet::standard_in_json: return encode(data, out, kStandardInJson);
    case base64_alphabet::url: return encode(data, out, kUrl);
  }
  return out;
}

}  // namespace models
