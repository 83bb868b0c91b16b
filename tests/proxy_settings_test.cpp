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

TEST(ShownProxy, HidesOnlyThePassword) {
  EXPECT_EQ(helpers::shown_proxy("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(helpers::shown_proxy("http://user:secret@proxy:3128"), "http://user:***@proxy:3128");
  EXPECT_EQ(helpers::shown_proxy("user:secret@proxy:3128"), "user:***@proxy:3128");
  EXPECT_EQ(helpers::shown_proxy("http://user@proxy:3128"), "http://user@proxy:3128");
}

}  // namespace
