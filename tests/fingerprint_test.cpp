#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "helpers/fingerprint.h"

namespace {

// Values computed apart from this code base.
TEST(Fingerprint, KnownValues) {
  EXPECT_EQ(helpers::fingerprint(""), "6142509188972423790");
  EXPECT_EQ(helpers::fingerprint("abc"), "3663726644998027833");
  EXPECT_EQ(helpers::fingerprint("hello world!"), "6594337730806245023");
  EXPECT_EQ(helpers::fingerprint(R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":42,"luminv":"YWJj"})"),
            "2739702460785885418");
}

// The values the devices' fingerprint files were written with: those of the
// GNU C++ library's string hash on a 64-bit little-endian machine, for every
// tail length and both halves of the byte range, NUL bytes included.
TEST(Fingerprint, MatchesTheLibraryStringHashOfTheDevices) {
  static_assert(sizeof(std::size_t) == 8);
  std::string data;
  for (int length = 0; length <= 40; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(helpers::fingerprint(data), std::to_string(std::hash<std::string>{}(data)));
    data.push_back(static_cast<char>(length * 37 + 200));
  }
  const std::string body = std::string("{\"hostname\":\"ws-12\",\"trel5Id\":0}") + '\0' + "\xff\x80 Привет";
  EXPECT_EQ(helpers::fingerprint(body), std::to_string(std::hash<std::string>{}(body)));
}

TEST(Fingerprint, DecimalDigitsOnly) {
  const std::string text = helpers::fingerprint("{\"sendDelay\":5}");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(text, helpers::fingerprint("{\"sendDelay\":6}"));
}

}  // namespace
