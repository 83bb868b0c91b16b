/*
 * Turns the agent's arguments into a command and carries it out. parse_command_line decides what
 * is asked without printing anything, and run_command_line builds its argument views from argv. It
 * then starts the agent, prints the version line or the usage text, or runs the self-check. A
 * usage error prints the offending argument and the usage text to standard error and exits with 2.
 */
#include "command_line.h"

#include <cstdio>

#include "helpers/agent_version.h"
#include "self_check.h"
#include "zaz_aradud_edera.h"

namespace agent {

command parse_command_line(const std::vector<std::string_view>& arguments) {
  // No arguments give the default command, whose action is run.
  if (arguments.empty()) return {};
  const std::string_view option = arguments.front();
  // Two or more arguments are always a usage error, even when the first is valid: "--check --help"
  // reports "--help".
  if (arguments.size() > 1) {
    // One thing at a time: the second argument is the one not understood.
    return {command::action::usage_error, std::string(arguments[1])};
  }
  if (option == "--version") return {command::action::version, {}};
  if (option == "--help") return {command::action::help, {}};
  if (option == "--check") return {command::action::check, {}};
  // Any other single argument is an error, including an empty one and short forms such as "-h".
  return {command::action::usage_error, std::string(option)};
}

const char* usage_text() {
  return "Использование: zaz-aradud-edera [ПАРАМЕТР]\n"
         "Агент управления устройством школьной сети. Без параметров работает как служба\n"
         "(запускается systemd: zaz-aradud-edera.service).\n"
         "\n"
         "  --check    проверить, может ли агент работать на этом устройстве: настройки,\n"
         "             связь с серверами, регистрация, привязка, служба. Только читает;\n"
         "             нужны права root. Код выхода 0, если агент может работать\n"
         "  --version  показать название и версию агента\n"
         "  --help     показать эту справку\n";
}

int run_command_line(int argc, char** argv) {
  // argv[0] is skipped only when it exists; with argc 0 the range is empty and the agent runs.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const command asked = parse_command_line(arguments);
  switch (asked.what) {
    case command::action::run: return run_agent();
    case command::action::version:
      std::printf("%s %s\n", helpers::kAgentName, helpers::kAgentVersion);
      return 0;
    case command::action::help:
      std::fputs(usage_text(), stdout);
      return 0;
    case command::action::check: return run_self_check(stdout);
    case command::action::usage_error:
      std::fprintf(stderr, "zaz-aradud-edera: непонятный параметр '%s'\n%s", asked.offending.c_str(), usage_text());
      return 2;
  }
  // Each enumerator returns inside the switch, so only a value outside them reaches this line.
  return 2;
}

}  // namespace agent
