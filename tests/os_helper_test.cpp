/*
 * Tests the settings text parsers: the reader that turns a file of key=value lines into a map, the
 * lookup that pulls one value out of JSON-like text, and the removal of space characters. Each
 * read_pairs row rewrites one scratch file and compares the whole resulting map. A row therefore
 * also shows which lines give no entry at all.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "helpers/settings_helper.h"

namespace {

using helpers::get_value_by_key;
using helpers::removeSpaces;

using pairs = std::map<std::string, std::string>;
using testing_support::write_file;

// The scratch file is shared by both ReadPairs tests and rewritten for every row.
constexpr const char* kPairsFile = "/run/os_helper_test/pairs";

struct read_case {
  const char* label;
  std::string text;
  pairs expected;
};

TEST(ReadPairs, TurnsFileTextsIntoMaps) {
  // These lengths pin a limit of 1023 characters per read. "long=" plus 1018 characters is exactly
  // 1023, so the read ends just before "rest=tail", which is then parsed as a line of its own.
  const std::string long_value(1018, 'v');  // with "long=" exactly one full buffer
  // "k=" plus 1030 characters is too long. The first 1023 characters give a 1021-character value,
  // and the remaining nine characters with their newline form a line without "=", which is
  // dropped.
  const std::string over_long(1030, 'w');
  const std::string newline_fits(1020, 'n');  // "k=" + 1020 + "\n" is 1023 characters
  // A value is expected to end at the next "=" or the line end. Quotes are removed wherever they
  // stand, and spaces, tabs and carriage returns are kept. A line with nothing after its separator
  // gives no entry and does not claim the key, and otherwise the first occurrence wins. Only the
  // two TLS keys keep the rest of their line, "=" included.
  const std::vector<read_case> cases = {
      {"plain pair", "a=b\n", {{"a", "b"}}},
      {"last line without newline", "a=b\nc=d", {{"a", "b"}, {"c", "d"}}},
      {"empty file", "", {}},
      {"blank lines", "\n\n\n", {}},
      {"no equals sign", "just text\n", {}},
      {"nothing after the equals sign", "a=\n", {}},
      {"only equals sign first", "=a\n", {}},
      {"only equals signs", "===\n", {}},
      {"leading equals signs skipped", "==a=b\n", {{"a", "b"}}},
      {"third token dropped", "a=b=c\n", {{"a", "b"}}},
      {"doubled separator", "a==b\n", {{"a", "b"}}},
      {"carriage return kept", "a=b\r\n", {{"a", "b\r"}}},
      {"spaces and tabs kept", " k = v \nt\t=\tu\t\n", {{" k ", " v "}, {"t\t", "\tu\t"}}},
      {"quoted value", "base_url=\"vel.example\"\n", {{"base_url", "vel.example"}}},
      {"quoted key", "\"k\"=v\n", {{"k", "v"}}},
      {"quotes inside removed", "k=a\"b\"c\n", {{"k", "abc"}}},
      {"value of quotes only is stored empty", "k=\"\"\n", {{"k", ""}}},
      {"key of quotes only is stored empty", "\"\"=v\n", {{"", "v"}}},
      {"no comment syntax", "#x=y\n", {{"#x", "y"}}},
      {"first occurrence wins", "a=1\nb=2\na=3\n", {{"a", "1"}, {"b", "2"}}},
      {"skipped line does not claim the key", "a=\na=2\n", {{"a", "2"}}},
      {"utf-8 passes through", "name=Школа №1\n", {{"name", "Школа №1"}}},
      {"overlong line continues as next line", "long=" + long_value + "rest=tail\n",
       {{"long", long_value}, {"rest", "tail"}}},
      {"tail of overlong line without equals is dropped", "k=" + over_long + "\nnext=1\n",
       {{"k", std::string(1021, 'w')}, {"next", "1"}}},
      {"line of 1023 characters with its newline", "k=" + newline_fits + "\nnext=1\n",
       {{"k", newline_fits}, {"next", "1"}}},
      {"text after a NUL byte is not seen", std::string("a=b\0c=d\ne=f\n", 12), {{"a", "b"}, {"e", "f"}}},
      // The two TLS keys take the rest of their line: a pin's Base64 ends in "=".
      {"pin keeps its trailing equals sign", "tls_pinned_public_key=sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG+cT26dqZkrgUPk=\n",
       {{"tls_pinned_public_key", "sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG+cT26dqZkrgUPk="}}},
      {"two pins", "tls_pinned_public_key=sha256//a=;sha256//b=\n", {{"tls_pinned_public_key", "sha256//a=;sha256//b="}}},
      {"CA path with an equals sign", "tls_ca_file=/etc/pki/a=b.pem\n", {{"tls_ca_file", "/etc/pki/a=b.pem"}}},
      {"TLS key: separator run skipped, rest kept", "==tls_ca_file==/ca.pem=\n", {{"tls_ca_file", "/ca.pem="}}},
      {"TLS key: quotes removed, key quoted too", "\"tls_ca_file\"=\"/a b.pem\"\n", {{"tls_ca_file", "/a b.pem"}}},
      {"TLS key: carriage return kept", "tls_ca_file=/ca.pem\r\n", {{"tls_ca_file", "/ca.pem\r"}}},
      {"TLS key: nothing after the equals sign", "tls_ca_file=\ntls_ca_file===\n", {}},
      {"TLS key: first occurrence wins", "tls_ca_file=/a=1\ntls_ca_file=/b\n", {{"tls_ca_file", "/a=1"}}},
      {"other keys still end at the next equals sign", "base_url=vel=x\ntls_ca_filex=a=b\n",
       {{"base_url", "vel"}, {"tls_ca_filex", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(kPairsFile, c.text);
    // The whole map is compared, so an extra entry fails a row as surely as a missing one.
    EXPECT_EQ(helpers::os_helper::read_pairs(kPairsFile), c.expected);
  }
}

TEST(ReadPairs, MissingFileGivesEmptyMap) {
  testing_support::remove_path(kPairsFile);
  EXPECT_TRUE(helpers::os_helper::read_pairs(kPairsFile).empty());
  EXPECT_TRUE(helpers::os_helper::read_pairs("/run/os_helper_test").empty());  // a directory
}

struct lookup_case {
  const char* label;
  std::string text;
  std::string key;
  std::string expected;
};

TEST(GetValueByKey, PullsValuesOutOfJsonText) {
  const std::string device = R"({"device_id": "ab cd", "x": 1})";
  // The key must appear in quotes, followed by a colon, with white space skipped around it. A
  // quoted value runs to the next quote with its spaces removed and no unescaping, so a\"b yields
  // a and a backslash. An unquoted value runs to a comma or closing brace and gives "" when the
  // text ends first, as does every other failure.
  const std::vector<lookup_case> cases = {
      {"quoted value loses its spaces", device, "device_id", "abcd"},
      {"number before closing brace", device, "x", "1"},
      {"absent key", device, "missing", ""},
      {"number before comma", R"({"n": 42, "m": 3})", "n", "42"},
      {"white space after colon skipped", "{\"k\":\n\t\r \"v\"}", "k", "v"},
      {"white space before colon", R"({"k"  :  "v"})", "k", "v"},
      {"literal keeps no trailing space", R"({"ok": false })", "ok", "false"},
      {"tabs inside value stay", "{\"k\":\"a\tb c\"}", "k", "a\tbc"},
      {"no unescaping", R"({"k":"a\"b"})", "k", "a\\"},
      {"number at end of text", R"({"x": 1)", "x", ""},
      {"unterminated string", R"({"x":"abc)", "x", ""},
      {"no colon after key", R"({"x")", "x", ""},
      {"nothing after colon", "{\"x\": \n", "x", ""},
      {"empty string value", R"({"x":"","y":2})", "x", ""},
      {"key must be quoted whole", R"({"xx":1,"x":2})", "x", "2"},
      {"empty text", "", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(get_value_by_key(c.text, c.key), c.expected);
  }
}

TEST(RemoveSpaces, RemovesOnlyTheSpaceCharacter) {
  EXPECT_EQ(removeSpaces(" a\tb\nc\r d  "), "a\tb\nc\rd");
  EXPECT_EQ(removeSpaces("   "), "");
  EXPECT_EQ(removeSpaces(""), "");
}

}  // namespace
