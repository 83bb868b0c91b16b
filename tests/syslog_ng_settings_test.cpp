/*
 * Table-driven checks of three syslog_ng helpers: reading the configured server address, replacing
 * whole addresses in text, and rewriting settings to forward to a given address. Each case runs
 * under SCOPED_TRACE, so a failure names its label.
 */
#include "helpers/syslog_ng_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace syslog_ng = helpers::syslog_ng;

// The expected values say a key matches in any letter case and as the end of a longer key. Numbers
// are taken whole, only the first four dotted numbers form the address, and an assignment without
// an address is skipped for a later one. A quoted value or one with three numbers gives nothing.
TEST(SyslogNgConfiguredServer, TakesTheFirstAssignmentFollowedByAnAddress) {
  struct server_case {
    const char* label;
    std::string content;
    std::optional<std::string> server;
  };
  const std::vector<server_case> cases = {
      {"plain", "SYSLOG_NG_SERVER=10.1.1.5\n", "10.1.1.5"},
      {"lower case", "syslog_ng_server=10.1.1.5", "10.1.1.5"},
      {"numbers taken whole", "SYSLOG_NG_SERVER=010.1.1.5000\n", "010.1.1.5000"},
      {"a fifth number is not part of it", "SYSLOG_NG_SERVER=1.2.3.4.5", "1.2.3.4"},
      {"first one without an address skipped", "SYSLOG_NG_SERVER=\nSYSLOG_NG_SERVER=10.1.1.6\n", "10.1.1.6"},
      {"quoted address is no address", "SYSLOG_NG_SERVER=\"10.1.1.5\"\n", std::nullopt},
      {"end of a longer key", "OLD_SYSLOG_NG_SERVER=10.1.1.7", "10.1.1.7"},
      {"three numbers", "SYSLOG_NG_SERVER=10.1.1\n", std::nullopt},
      {"none", "OPTIONS=-r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(syslog_ng::configured_server(c.content), c.server);
  }
}

TEST(SyslogNgReplaceAddress, ReplacesOnlyWholeEqualAddresses) {
  struct replace_case {
    const char* label;
    std::string content;
    std::string replaced;
  };
  const std::vector<replace_case> cases = {
      {"everywhere", "S=10.1.1.5\n# was 10.1.1.5; 10.1.1.5.\n", "S=10.12.34.20\n# was 10.12.34.20; 10.12.34.20.\n"},
      {"longer last number", "10.1.1.50", "10.1.1.50"},
      {"longer first number", "110.1.1.5", "110.1.1.5"},
      {"other addresses stay", "LISTEN=0.0.0.0 10.1.1.5", "LISTEN=0.0.0.0 10.12.34.20"},
      {"first four of five numbers", "10.1.1.5.7", "10.12.34.20.7"},
      {"right after another address", "1.2.3.4.10.1.1.5", "1.2.3.4.10.12.34.20"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(syslog_ng::replace_address(c.content, "10.1.1.5", "10.12.34.20"), c.replaced);
  }
}

// nullopt means nothing needs rewriting. A missing line is appended after whatever the text ends
// with, with no line break added.
TEST(SyslogNgForwardingTo, RewritesOnlyWhatIsNeededAndOnlyOnce) {
  struct forwarding_case {
    const char* label;
    std::string content;
    std::optional<std::string> updated;
  };
  const std::vector<forwarding_case> cases = {
      {"already there", "SYSLOG_NG_SERVER=10.12.34.20\n", std::nullopt},
      {"another server", "SYSLOG_NG_SERVER=10.1.1.5\n", "SYSLOG_NG_SERVER=10.12.34.20\n"},
      {"appended without a line break", "OPTIONS=-r\n", "OPTIONS=-r\nSYSLOG_NG_SERVER=10.12.34.20"},
      {"appended to an assignment without an address", "SYSLOG_NG_SERVER=x",
       "SYSLOG_NG_SERVER=xSYSLOG_NG_SERVER=10.12.34.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto updated = syslog_ng::forwarding_to(c.content, "10.12.34.20");
    EXPECT_EQ(updated, c.updated);
    if (updated) {
      // Applying it again to its own output must find nothing to change, so one rewrite is enough.
      EXPECT_EQ(syslog_ng::forwarding_to(*updated, "10.12.34.20"), std::nullopt);
    }
  }
}

}  // namespace
