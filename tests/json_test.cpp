#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "helpers/base64.h"
#include "models/json_reader.h"
#include "models/json_writer.h"

namespace {

using models::append_json_string;
using models::json_object_writer;
using models::solidus;

std::string as_json_string(std::string_view value, solidus mode = solidus::plain) {
  std::string out;
  append_json_string(out, value, mode);
  return out;
}

TEST(JsonWriter, EscapesAsJsonRequires) {
  const struct {
    const char* label;
    std::string value;
    std::string plain;
    std::string escaped_solidus;
  } cases[] = {
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")", R"("say \"hi\" \\o\/")"},
      {"short control escapes", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")", R"("a\nb\rc\td\be\ff")"},
      {"other controls as \\u00xx", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"DEL is not a control", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"valid UTF-8 passes", "Выполнено ✓ 𝄞", "\"Выполнено ✓ 𝄞\"", "\"Выполнено ✓ 𝄞\""},
      {"path", "GNU/Linux", R"("GNU/Linux")", R"("GNU\/Linux")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(as_json_string(c.value), c.plain);
    EXPECT_EQ(as_json_string(c.value, solidus::escaped), c.escaped_solidus);
  }
}

TEST(JsonWriter, InvalidUtf8BytesAreEscapedAndTheRestKept) {
  const struct {
    const char* label;
    std::string value;
    std::string json;
  } cases[] = {
      {"lone continuation byte", "a\x80z", R"("a\u0080z")"},
      {"windows-1251 text", "\xcf\xf0\xe8\xe2\xe5\xf2", R"("\u00cf\u00f0\u00e8\u00e2\u00e5\u00f2")"},
      {"cut sequence at end", "ok\xd0", R"("ok\u00d0")"},
      {"overlong encoding", "\xc0\xaf", R"("\u00c0\u00af")"},
      {"surrogate", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
      {"valid around invalid", "Да\xffНет", "\"Да\\u00ffНет\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string json = as_json_string(c.value);
    EXPECT_EQ(json, c.json);
    EXPECT_TRUE(nlohmann::json::accept(json));
  }
}

TEST(JsonWriter, WritesCompactObjectInGivenOrder) {
  const std::string body = json_object_writer()
                               .string("mac", "0A:BC:00:11:22:33")
                               .string_array("macAddresses", {"A", "B"})
                               .string_array("none", {})
                               .integer("trel5Id", -42)
                               .integer("big", 9007199254740993)
                               .boolean("yes", true)
                               .boolean("no", false)
                               .finish();
  EXPECT_EQ(body,
            R"({"mac":"0A:BC:00:11:22:33","macAddresses":["A","B"],"none":[],"trel5Id":-42,)"
            R"("big":9007199254740993,"yes":true,"no":false})");
  EXPECT_EQ(json_object_writer().finish(), "{}");
}

// A Base64 member is the string member of the Base64 text, byte for byte, in
// either mode: across the writer's steps, and for bytes that are all solidi
// once encoded, more than the writer reserves for.
TEST(JsonWriter, Base64MemberIsTheStringOfTheEncodedText) {
  std::mt19937 engine(11);
  std::string random(20000, '\0');
  for (char& byte : random) byte = static_cast<char>(engine());
  for (const std::size_t size : {0, 1, 2, 3, 3071, 3072, 3073, 6145, 20000}) {
    for (const std::string& bytes : {random.substr(0, size), std::string(size, '\xff')}) {
      for (const auto mode : {models::solidus::plain, models::solidus::escaped}) {
        SCOPED_TRACE(testing::Message() << size << " bytes, " << (bytes[0] == '\xff' ? "ones" : "random")
                                        << (mode == models::solidus::escaped ? ", solidus escaped" : ""));
        const std::string expected =
            json_object_writer(mode).string("a", "/").string("b", helpers::base64_encode(bytes, false)).finish();
        EXPECT_EQ(json_object_writer(mode, 0, std::string(100, 'x')).string("a", "/").base64("b", bytes).finish(),
                  expected);
      }
    }
  }
}

struct record {
  std::string text = "unset";
  bool flag = false;
  std::int32_t small = 5;
  std::int64_t large = 0;
  double real = 0.0;
};

std::optional<models::parse_failure> read_record(const std::string& body, record& out) {
  return models::read_object(body, {{"text", out.text},
                                    {"flag", out.flag},
                                    {"small", out.small},
                                    {"large", out.large},
                                    {"real", out.real}});
}

TEST(JsonReader, AcceptsObjectsNullAndEmptyArrayLeniently) {
  const struct {
    const char* label;
    std::string body;
    std::string text;
    bool flag;
    std::int32_t small;
  } cases[] = {
      {"all members", R"({"text":"a","flag":true,"small":60,"large":1,"real":2.5})", "a", true, 60},
      {"unknown members skipped", R"({"other":[1,{"x":null}],"flag":true})", "unset", true, 5},
      {"null member keeps value", R"({"text":null})", "unset", false, 5},
      {"bare null", "null", "unset", false, 5},
      {"empty array", "[]", "unset", false, 5},
      {"empty object", "{}", "unset", false, 5},
      {"trailing text ignored", R"({"small":7} and more)", "unset", false, 7},
      {"fraction truncated", R"({"small":7.9})", "unset", false, 7},
      {"smallest 64-bit integer", R"({"large":-9223372036854775808})", "unset", false, 5},
      {"repeated key: the last counts", R"({"text":5,"text":"b","small":1,"small":null})", "b", false, 5},
      {"wanted keys inside other members ignored", R"({"other":{"text":"x","small":9}})", "unset", false, 5},
      {"64 levels deep", R"({"other":)" + std::string(63, '[') + std::string(63, ']') + "}", "unset", false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    record out;
    EXPECT_FALSE(read_record(c.body, out).has_value());
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.flag, c.flag);
    EXPECT_EQ(out.small, c.small);
  }
}

TEST(JsonReader, RejectsWhatIsNotAnObject) {
  const struct {
    const char* label;
    std::string body;
    int code;
  } cases[] = {
      {"empty body", "", 101},
      {"html page", "<html>Bad gateway</html>", 101},
      {"leading white space", " {}", 101},
      {"unclosed object", R"({"text":"a")", 101},
      {"non-empty array", R"([{"text":"a"}])", 302},
      {"string member is a number", R"({"text":5})", 302},
      {"integer member is a string", R"({"small":"5"})", 302},
      {"integer member is a boolean", R"({"small":true})", 302},
      {"boolean member is a number", R"({"flag":1})", 302},
      {"integer out of range", R"({"small":99999999999})", 406},
      {"64-bit integer beyond its range", R"({"large":9223372036854775808})", 406},
      {"64-bit integer as a fraction at 2^63", R"({"large":9223372036854775807.0})", 406},
      {"nul", "nul", 101},
      {"a wanted member is an object", R"({"text":{}})", 302},
      {"65 levels deep", R"({"other":)" + std::string(64, '[') + std::string(64, ']') + "}", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    record out;
    const auto failure = read_record(c.body, out);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, c.code);
    EXPECT_FALSE(failure->message.empty());
  }
}

// A deep answer is refused where the limit is crossed: the parser does not go
// on through the rest of the body, so the refusal is the same for a body that
// is cut short and names the limit.
TEST(JsonReader, RefusesDeepNestingAtOnce) {
  for (const std::string& body : {std::string(1 << 20, '['), std::string(100, '[') + "]"}) {
    record out;
    const auto failure = read_record(body, out);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, 101);
    EXPECT_EQ(failure->message,
              "[json.exception.parse_error.101] parse error: syntax error while parsing value - nesting deeper than "
              "64 levels");
  }
}

}  // namespace
