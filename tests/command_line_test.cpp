#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "dev_server_fixture.h"

namespace {

using agent::command;
using action = agent::command::action;
using testing_support::captured_log;
using testing_support::run_agent_binary;

TEST(ParseCommandLine, NoneOrExactlyOneOption) {
  const struct {
    const char* label;
    std::vector<std::string_view> arguments;
    command expected;
  } cases[] = {
      {"no arguments: the agent", {}, {action::run, ""}},
      {"version", {"--version"}, {action::version, ""}},
      {"help", {"--help"}, {action::help, ""}},
      {"check", {"--check"}, {action::check, ""}},
      {"unknown option", {"--verbose"}, {action::usage_error, "--verbose"}},
      {"short forms are not options", {"-h"}, {action::usage_error, "-h"}},
      {"an option with a value", {"--check=all"}, {action::usage_error, "--check=all"}},
      {"a plain word", {"start"}, {action::usage_error, "start"}},
      {"empty argument", {""}, {action::usage_error, ""}},
      {"two options", {"--check", "--version"}, {action::usage_error, "--version"}},
      {"an option twice", {"--help", "--help"}, {action::usage_error, "--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(agent::parse_command_line(c.arguments), c.expected);
  }
}

TEST(UsageText, ListsEveryOption) {
  for (const char* option : {"--check", "--version", "--help"}) {
    SCOPED_TRACE(option);
    EXPECT_THAT(agent::usage_text(), testing::HasSubstr(std::string("\n  ") + option + " "));
  }
}

// The binary: each option does its one thing and nothing else, so the
// development server runs and the syslog is watched while it does.
class CommandLine : public testing_support::server_test {};

TEST_F(CommandLine, EachOptionPrintsWhereItShouldAndDoesNothingElse) {
  const std::string usage = agent::usage_text();
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"version", {"--version"}, 0, std::string("zaz-aradud-edera ") + ZAZ_PROJECT_VERSION + "\n", ""},
      {"help", {"--help"}, 0, usage, ""},
      {"unknown option", {"--daemon"}, 2, "", "zaz-aradud-edera: непонятный параметр '--daemon'\n" + usage},
      {"two options", {"--version", "--help"}, 2, "", "zaz-aradud-edera: непонятный параметр '--help'\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const testing_support::finished_program run = run_agent_binary(c.arguments);
    EXPECT_EQ(run.exit_code(), c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  captured_log().settle();
  EXPECT_TRUE(captured_log().records().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(testing_support::stub_calls("nmcli").empty());  // the agent did not start
}

}  // namespace
