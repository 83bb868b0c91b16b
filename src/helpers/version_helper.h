#pragma once

namespace helpers {

/// Which build of the agent is installed, for the start-up log.
class version_helper {
 public:
  /// Logs the install date, source package and build date of the installed
  /// package "zaz-aradud-edera"; empty values (after a LOG_WARNING) when the
  /// package database does not know it.
  static void show_version_info();
};

}  // namespace helpers
