#include "helpers/proxy_settings.h"

#include <gtest/gtest.h>

namespace {

using helpers::environment_map;
using helpers::proxy_setting;

TEST(ProxySetting, IsPickedFromTheEnvironmentAsLibcurlPicksIt) {
  const struct {
    const char* label;
    environment_map environment;
    proxy_setting expected;
  } cases[] = {
      {"none", {{"LANG", "C"}}, {}},
      {"lower case first", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, {"http://a:1", "https_proxy", ""}},
      {"upper case", {{"HTTPS_PROXY", "http://b:2"}, {"all_proxy", "http://c:3"}}, {"http://b:2", "HTTPS_PROXY", ""}},
      {"an empty value counts as unset", {{"https_proxy", ""}, {"ALL_PROXY", "http://d:4"}}, {"http://d:4", "ALL_PROXY", ""}},
      {"http_proxy is not for https", {{"http_proxy", "http://e:5"}}, {}},
      {"no_proxy before NO_PROXY", {{"https_proxy", "p:1"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}}, {"p:1", "https_proxy", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(helpers::proxy_setting_of(c.environment), c.expected);
  }
}

TEST(BypassesProxy, FollowsNoProxyEntries) {
  const struct {
    const char* host;
    const char* no_proxy;
    bool expected;
  } cases[] = {
      {"vel.school.test", "", false},
      {"vel.school.test", "*", true},
      {"vel.school.test", "a, *", false},
      {"vel.school.test", "school.test", true},
      {"vel.school.test", ".school.test", true},
      {"vel.school.test", "SCHOOL.TEST.", true},
      {"vel.school.test", "el.school.test", false},
      {"vel.school.test", "localhost,  other.test vel.school.test", true},
      {"vel.school.test", "127.0.0.0/8", false},
      {"10.12.34.20", "10.12.0.0/16", true},
      {"10.12.34.20", "10.13.0.0/16", false},
      {"10.12.34.20", "10.12.34.20", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::bypasses_proxy(c.host, c.no_proxy), c.expected) << c.host << " / " << c.no_proxy;
  }
}

TEST(UnitEnvironment, ReadsTheAnswerOfSystemctlShow) {
  EXPECT_EQ(helpers::unit_environment("Environment=\n"), environment_map{});
  EXPECT_EQ(helpers::unit_environment("Environment=https_proxy=http://p:3128 \"no_proxy=a, b\" X=1 X=2\n"),
            (environment_map{{"https_proxy", "http://p:3128"}, {"no_proxy", "a, b"}, {"X", "2"}}));
  EXPECT_EQ(helpers::unit_environment("Failed to connect to bus\n"), std::nullopt);
  EXPECT_EQ(helpers::unit_environment(""), std::nullopt);
}

TEST(UnitEnvironment, ReadsTheEnvironmentFilesInTheSameAnswer) {
  const struct {
    const char* label;
    const char* shown;
    std::optional<environment_map> variables;
    std::vector<helpers::environment_file> files;
  } cases[] = {
      {"none", "Environment=\n", environment_map{}, {}},
      {"two files, in order, one optional ('-' in the unit)",
       "Environment=LANG=C\nEnvironmentFiles=/etc/a.env (ignore_errors=no)\n"
       "EnvironmentFiles=/etc/b env (ignore_errors=yes)\n",
       environment_map{{"LANG", "C"}},
       {{"/etc/a.env", false}, {"/etc/b env", true}}},
      {"files before the variables", "EnvironmentFiles=/etc/a.env (ignore_errors=no)\nEnvironment=\n",
       environment_map{}, {{"/etc/a.env", false}}},
      {"no Environment= line", "EnvironmentFiles=/etc/a.env (ignore_errors=no)\n", std::nullopt,
       {{"/etc/a.env", false}}},
      {"two Environment= lines", "Environment=\nEnvironment=\n", std::nullopt, {}},
      {"another line", "Environment=\nUser=root\n", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(helpers::unit_environment(c.shown), c.variables);
    EXPECT_EQ(helpers::unit_environment_files(c.shown), c.files);
  }
}

TEST(EnvironmentFile, IsReadAsSystemdReadsIt) {
  const struct {
    const char* label;
    const char* text;
    environment_map read;
  } cases[] = {
      {"plain", "https_proxy=http://p:3128\nno_proxy=localhost\n", {{"https_proxy", "http://p:3128"}, {"no_proxy", "localhost"}}},
      {"comments and blank lines", "# proxy\n\n  ; old\nA=1", {{"A", "1"}}},
      {"blanks around the key and before the value", "  A  =  x y  \n", {{"A", "x y"}}},
      {"double quotes", "A=\"http://u:p w@h:1\"\nB=\"a\\\"b\\$c\\nd\"", {{"A", "http://u:p w@h:1"}, {"B", "a\"b$c\\nd"}}},
      {"single quotes keep everything", "A='a\\b \"c\"'", {{"A", "a\\b \"c\""}}},
      {"quoted blanks stay", "A=\"  \"", {{"A", "  "}}},
      {"a backslash outside quotes", "A=a\\ b\\\\c", {{"A", "a b\\c"}}},
      {"an escaped line end", "A=one\\\ntwo\nB=\"x\\\ny\"", {{"A", "onetwo"}, {"B", "xy"}}},
      {"a later value wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"no name, a bad name, no '='", "=1\n1A=2\nA-B=3\nJUST TEXT\nC=4", {{"C", "4"}}},
      {"CR LF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"an empty value", "A=\n", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    environment_map environment{{"A", "from Environment="}};
    if (c.read.count("A") == 0) environment.clear();
    helpers::read_environment_file(c.text, environment);
    EXPECT_EQ(environment, c.read);
  }
}

TEST(ShownProxy, HidesOnlyThePassword) {
  EXPECT_EQ(helpers::shown_proxy("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(helpers::shown_proxy("http://user:secret@proxy:3128"), "http://user:***@proxy:3128");
  EXPECT_EQ(helpers::shown_proxy("user:secret@proxy:3128"), "user:***@proxy:3128");
  EXPECT_EQ(helpers::shown_proxy("http://user@proxy:3128"), "http://user@proxy:3128");
}

}  // namespace
