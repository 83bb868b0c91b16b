#include "helpers/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using helpers::base64_encode;

// The text base64_write() gives, the solidus escaped or not.
std::string written(const std::string& data, bool escape_solidus) {
  std::string text(2 * helpers::base64_size(data.size()), '\0');
  text.resize(static_cast<std::size_t>(helpers::base64_write(data, text.data(), escape_solidus) - text.data()));
  return text;
}

struct vector_case {
  const char* label;
  std::string data;
  std::string standard;
  std::string url;
  std::string in_json;  // the standard text as it stands in a JSON string, the solidus escaped
};

TEST(Base64Encode, MatchesTheRfc4648VectorsInBothAlphabetsAndInJson) {
  const std::vector<vector_case> cases = {
      {"empty", "", "", "", ""},
      {"one byte", "f", "Zg==", "Zg..", "Zg=="},
      {"two bytes", "fo", "Zm8=", "Zm8.", "Zm8="},
      {"three bytes", "foo", "Zm9v", "Zm9v", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg==", "Zm9vYg..", "Zm9vYg=="},
      {"five bytes", "fooba", "Zm9vYmE=", "Zm9vYmE.", "Zm9vYmE="},
      {"six bytes", "foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"abc", "abc", "YWJj", "YWJj", "YWJj"},
      {"the two last letters", "\xfb\xff\xbf", "+/+/", "-_-_", "+\\/+\\/"},
      {"one byte of ones", "\xff", "/w==", "_w..", "\\/w=="},
      {"two bytes of ones", "\xff\xff", "//8=", "__8.", "\\/\\/8="},
      {"six bytes of ones", "\xff\xff\xff\xff\xff\xff", "////////", "________", "\\/\\/\\/\\/\\/\\/\\/\\/"},
      {"zero bytes", std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA..", "AAAAAA=="},
      {"UTF-8 text", "Выполнено", "0JLRi9C/0L7Qu9C90LXQvdC+", "0JLRi9C_0L7Qu9C90LXQvdC-",
       "0JLRi9C\\/0L7Qu9C90LXQvdC+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(base64_encode(c.data, false), c.standard);
    EXPECT_EQ(base64_encode(c.data, true), c.url);
    EXPECT_EQ(written(c.data, false), c.standard);
    EXPECT_EQ(written(c.data, true), c.in_json);
  }
}

// Decodes the standard alphabet with "=" padding, bit by bit.
std::string decode(const std::string& text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = alphabet.find(c);
    if (value == std::string_view::npos) return "<invalid character>";
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return bytes;
}

TEST(Base64Encode, EveryLengthDecodesBackWithExactSizeAndPadding) {
  std::mt19937 engine(7);
  for (std::size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE("length " + std::to_string(size));
    std::string data(size, '\0');
    for (char& byte : data) byte = static_cast<char>(engine() & 0xFF);

    const std::string text = base64_encode(data, false);
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
    const std::size_t padding = (3 - size % 3) % 3;
    EXPECT_EQ(text.find('='), padding == 0 ? std::string::npos : text.size() - padding);
    EXPECT_EQ(decode(text), data);
    EXPECT_EQ(written(data, false), text);
    std::string unescaped = written(data, true);
    for (std::size_t at = 0; (at = unescaped.find("\\/", at)) != std::string::npos; ++at) unescaped.erase(at, 1);
    EXPECT_EQ(unescaped, text);
  }
}

TEST(Base64Encode, LargeInputHasNoLineBreaks) {
  std::string data;
  for (int i = 0; i < 1'000'000; ++i) data.append("\xfb\xff\xbf");
  data.push_back('\xfb');
  const std::string text = base64_encode(data, false);
  EXPECT_EQ(text.size(), 4'000'004U);
  EXPECT_EQ(text.find_first_not_of("+/w="), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "+w==");
}

}  // namespace
