#pragma once

#include <string>
#include <string_view>
#include <vector>

// The agent's command line. Without arguments the agent runs as a service;
// each option does one thing and nothing else.
namespace agent {

/// What the arguments ask for.
struct command {
  enum class action {
    run,          ///< no arguments: the agent itself
    version,      ///< --version
    help,         ///< --help
    check,        ///< --check: the technician's diagnosis
    usage_error,  ///< anything else
  };
  action what = action::run;
  /// For a usage error, the first argument that was not understood.
  std::string offending;
  bool operator==(const command&) const = default;
};

/// The arguments after the program name: none, or exactly one option.
/// Pure: reads and prints nothing.
[[nodiscard]] command parse_command_line(const std::vector<std::string_view>& arguments);

/// The usage text that --help prints to standard output and a usage error to
/// standard error.
[[nodiscard]] const char* usage_text();

/// Does what `argv` asks for and returns the process's exit status: 0 after
/// --version and --help, 2 after a usage error (nothing else done), the
/// diagnosis's status after --check, the agent's otherwise. Main thread only.
int run_command_line(int argc, char** argv);

}  // namespace agent
