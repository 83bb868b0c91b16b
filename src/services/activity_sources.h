#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/executor.h"

namespace services {

/// The answers of the commands behind the activity report that cost the most,
/// remembered between cycles, so that a cycle on a device where nothing
/// changed starts no process: the package queries until the RPM database
/// changes (or the local time zone their dates are printed in), the platform
/// launcher's version until its program changes, the system name until
/// uname(2) answers differently. A remembered answer is the one the command
/// gave; when a change cannot be checked, the command runs every time.
/// Belongs to one service and is used by its thread only.
class activity_sources {
 public:
  /// The answer of activity_storage_helper::rpm_query(`package`).
  command_result package_query(const std::string& package);
  /// "uname -a" without line breaks, as activity_storage_helper::get_os_name() gives it.
  std::string os_name();
  /// The whole output of "localqqlauncher --version"; empty when it fails.
  std::string okrv_version();

  /// What a file looked like: enough to see that it was replaced or written.
  /// Not the change time: SQLite sets the owner of its files on every open.
  struct file_state {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const file_state& other) const;
  };
  using files_state = std::vector<file_state>;

 private:
  [[nodiscard]] std::optional<files_state> database_state();

  std::optional<std::string> database_path_;  // asked of rpm once
  std::optional<files_state> packages_key_;   // the state the remembered answers belong to
  std::map<std::string, command_result> packages_;

  std::optional<files_state> launcher_key_;
  std::string launcher_version_;

  std::optional<std::string> system_key_;
  std::string system_name_;
};

}  // namespace services
