#include "services/activity_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "helpers/activity_storage_helper.h"

namespace services {
namespace {

// rpm's own database path when it cannot be asked.
constexpr const char* kDefaultDatabasePath = "/var/lib/rpm";
// The file that sets the local time zone the package dates are printed in.
constexpr const char* kLocalTime = "/etc/localtime";

constexpr int kNotInstalledStatus = 1 << 8;

struct directory_closer {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

bool same_time(const timespec& left, const timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

activity_sources::file_state state_of(std::string name, const struct stat& status) {
  return {.name = std::move(name),
          .device = status.st_dev,
          .inode = status.st_ino,
          .size = status.st_size,
          .modified = status.st_mtim};
}

// Files that readers of the database write too (SQLite's shared memory,
// Berkeley DB's environment) or that only serialise access: they say nothing
// about the packages, and taking them in would make every query a change.
bool touched_by_readers(std::string_view name) {
  return name.starts_with("__db") || name.ends_with("-shm") || name.ends_with(".lock");
}

// The local time zone: where /etc/localtime leads and what it is there.
activity_sources::file_state time_zone_state() {
  char target[PATH_MAX] = {};
  const ssize_t length = ::readlink(kLocalTime, target, sizeof target - 1);
  std::string name = kLocalTime;
  if (length > 0) name.append(" -> ").append(target, static_cast<std::size_t>(length));
  struct stat status {};
  if (::stat(kLocalTime, &status) != 0) return {.name = std::move(name)};
  return state_of(std::move(name), status);
}

// Where the shell finds "localqqlauncher" on PATH, and how that file is now;
// nullopt when PATH is not set or no directory on it has the program.
std::optional<activity_sources::files_state> launcher_state() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view directories(path);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(directories.find(':', begin), directories.size());
    // An empty entry is the current directory.
    std::string candidate = end > begin ? std::string(directories.substr(begin, end - begin)) : std::string(".");
    candidate += "/localqqlauncher";
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return activity_sources::files_state{state_of(std::move(candidate), status)};
    }
    if (end == directories.size()) return std::nullopt;
    begin = end + 1;
  }
}

}  // namespace

bool activity_sources::file_state::operator==(const file_state& other) const {
  return name == other.name && device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified);
}

std::optional<activity_sources::files_state> activity_sources::database_state() {
  if (!database_path_) {
    command_result answer = executor().query("rpm --eval %_dbpath");
    std::string path = answer.code == 0 ? std::move(answer.output) : std::string();
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    database_path_ = path.starts_with('/') ? path : kDefaultDatabasePath;
  }
  const std::unique_ptr<DIR, directory_closer> directory(::opendir(database_path_->c_str()));
  if (!directory) return std::nullopt;
  files_state files;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || touched_by_readers(name)) continue;
    struct stat status {};
    if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, 0) != 0) return std::nullopt;
    if (S_ISREG(status.st_mode)) files.push_back(state_of(std::string(name), status));
  }
  if (files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end(), [](const file_state& a, const file_state& b) { return a.name < b.name; });
  files.push_back(time_zone_state());
  return files;
}

command_result activity_sources::package_query(const std::string& package) {
  const std::string command = helpers::activity_storage_helper::rpm_query(package);
  const std::optional<files_state> before = database_state();
  if (!before) {
    packages_key_.reset();
    packages_.clear();
    return executor().query(command);
  }
  if (packages_key_ != before) {
    packages_.clear();
    packages_key_ = before;
  }
  if (const auto known = packages_.find(package); known != packages_.end()) return known->second;

  command_result answer = executor().query(command);
  // Kept only when the database did not change while rpm read it, and only
  // answers that stay as they are until it changes: the facts of a package,
  // or that it is not installed.
  const bool lasting = answer.code == 0 || answer.code == kNotInstalledStatus;
  if (lasting && database_state() == before) packages_.emplace(package, answer);
  return answer;
}

std::string activity_sources::okrv_version() {
  const std::optional<files_state> before = launcher_state();
  if (before && launcher_key_ == before) return launcher_version_;
  launcher_key_.reset();
  command_result answer = executor().query("localqqlauncher --version");
  if (answer.code != 0) return {};
  if (before && launcher_state() == before) {
    launcher_key_ = before;
    launcher_version_ = answer.output;
  }
  return std::move(answer.output);
}

std::string activity_sources::os_name() {
  constexpr const char* kCommand = "uname -a";
  std::optional<std::string> key;
  struct utsname names {};
  if (::uname(&names) == 0) {
    key.emplace();
    for (const char* field : {names.sysname, names.nodename, names.release, names.version, names.machine}) {
      key->append(field).push_back('\0');
    }
    if (key == system_key_) return system_name_;
  }
  system_key_.reset();
  command_result answer = executor().query(kCommand);
  const bool answered = answer.code == 0;
  std::string name = helpers::activity_storage_helper::clear_command_result(std::move(answer), kCommand);
  if (answered && key) {
    system_key_ = std::move(key);
    system_name_ = name;
  }
  return name;
}

}  // namespace services
