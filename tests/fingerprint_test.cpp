#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "helpers/fingerprint.h"

namespace {

// MurmurHash2, 64-bit variant as the GNU C++ library applies it to strings,
// written out from the algorithm: the fingerprint must keep this value even if
// the library ever changed its hash.
std::uint64_t murmur64(const std::string& data, std::uint64_t seed) {
  const std::uint64_t mul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const std::size_t len = data.size();
  const std::size_t aligned = len & ~std::size_t{7};
  std::uint64_t hash = seed ^ (len * mul);
  for (std::size_t i = 0; i < aligned; i += 8) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(data[i + b]);  // little endian
    hash ^= shift_mix(word * mul) * mul;
    hash *= mul;
  }
  if (len != aligned) {
    std::uint64_t tail = 0;
    for (std::size_t i = len; i > aligned; --i) tail = (tail << 8) | static_cast<unsigned char>(data[i - 1]);
    hash ^= tail;
    hash *= mul;
  }
  hash = shift_mix(hash) * mul;
  return shift_mix(hash);
}

constexpr std::uint64_t kSeed = 0xc70f6907;

// Values computed apart from this code base.
TEST(Fingerprint, KnownValues) {
  EXPECT_EQ(helpers::fingerprint(""), "6142509188972423790");
  EXPECT_EQ(helpers::fingerprint("abc"), "3663726644998027833");
  EXPECT_EQ(helpers::fingerprint("hello world!"), "6594337730806245023");
  EXPECT_EQ(helpers::fingerprint(R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":42,"luminv":"YWJj"})"),
            "2739702460785885418");
}

// Every tail length and both halves of the byte range, NUL bytes included.
TEST(Fingerprint, MatchesTheAlgorithm) {
  std::string data;
  for (int length = 0; length <= 40; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(helpers::fingerprint(data), std::to_string(murmur64(data, kSeed)));
    data.push_back(static_cast<char>(length * 37 + 200));
  }
  const std::string body = std::string("{\"hostname\":\"ws-12\",\"trel5Id\":0}") + '\0' + "\xff\x80 Привет";
  EXPECT_EQ(helpers::fingerprint(body), std::to_string(murmur64(body, kSeed)));
}

TEST(Fingerprint, DecimalDigitsOnly) {
  const std::string text = helpers::fingerprint("{\"sendDelay\":5}");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(text, helpers::fingerprint("{\"sendDelay\":6}"));
}

}  // namespace
