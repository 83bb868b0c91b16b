/*
 * Simulates losing power on a disk for tests. before_change and after_change wrap each file
 * operation and record which names and which data are not durable yet. Name changes go into
 * changes_ in the order they were made, each tagged with the directories whose flush would make it
 * durable. Unsynced data is tracked per inode in durable_length_, and directories_ lists where
 * such files live so that pending() and cut_power() can find them by name. A file that a rename
 * replaced or an unlink removed is kept as a numbered hard link in backups_ until its change is
 * flushed or undone. One mutex guards all of this state, and a per-thread in_flight entry carries
 * what before_change learnt over to after_change.
 */
#include "power_cut_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>

#include "helpers/error_text.h"

namespace testing_support {
namespace {

using change_kind = undurable::name_change::kind;

// Uses lstat, so a symbolic link is reported as itself and not as its target. Any failure, a
// missing path included, gives nullopt.
std::optional<struct stat> status_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// "/a/b/c" gives "/a/b", "/c" gives "/" because a slash at index 0 keeps one character, and "c"
// gives ".". Results never end in a slash except for the root, which is the form note_directory
// and flushed compare against.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// A step of a cut that failed leaves a disk no machine would: the test is wrong.
void must(bool done, const std::string& what) {
  // errno is read here, so callers call must() straight after the failed call. ADD_FAILURE is not
  // fatal, so a cut goes on with its remaining steps.
  if (!done) ADD_FAILURE() << "power cut: " << what << ": " << helpers::error_text(errno);
}

const char* kind_name(change_kind kind) {
  switch (kind) {
    case change_kind::created: return "created";
    case change_kind::renamed: return "renamed";
    case change_kind::unlinked: return "unlinked";
    case change_kind::other: return "other";
  }
  return "";
}

}  // namespace

std::string undurable::text() const {
  std::ostringstream out;
  for (const auto& change : changes) {
    // Metadata is written only for kind other, the one kind that uses those fields. The directory
    // list shows which flushes are still needed.
    out << kind_name(change.what) << ' ' << change.path << " -> " << change.to << " [" << change.backup << "]";
    for (const auto& directory : change.directories) out << ' ' << directory;
    if (change.what == name_change::kind::other) {
      out << " existed " << change.existed << " mode " << change.mode << " owner " << change.owner << ':'
          << change.group;
    }
    out << '\n';
  }
  for (const auto& [path, length] : data) out << "data " << path << ' ' << length << '\n';
  return out.str();
}

power_cut_files::power_cut_files(std::string backups, const undurable& earlier)
    : backups_(without_trailing_slash(std::move(backups))), changes_(earlier.changes) {
  std::error_code ignored;
  // Errors are ignored here. If the directory could not be made, the chmod below reports it.
  std::filesystem::create_directories(backups_, ignored);
  must(::chmod(backups_.c_str(), 0700) == 0, "chmod " + backups_);
  // Directories of inherited changes are noted so that the later scans in pending() and
  // cut_power() look there.
  for (const auto& change : changes_) {
    for (const auto& directory : change.directories) note_directory(directory);
  }
  // Entries come by path and are mapped back to their inode. A path that no longer exists is
  // skipped.
  for (const auto& [path, length] : earlier.data) {
    const auto status = status_of(path);
    if (!status) continue;
    const inode file{status->st_dev, status->st_ino};
    const auto known = durable_length_.find(file);
    // One file listed under two names with 100 and 40 durable bytes keeps 40, the smaller.
    durable_length_[file] = known == durable_length_.end() ? length : std::min(known->second, length);
    note_directory(directory_of(path));
  }
}

undurable power_cut_files::pending() const {
  const std::lock_guard lock(mutex_);
  undurable now{.changes = changes_, .data = {}};
  // The backups directory is scanned too, because a backup link can be the only remaining name of
  // a file with unsynced data.
  std::vector<std::string> places = directories_;
  places.push_back(backups_);
  for (const auto& directory : places) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      const std::string path = it->path();
      const auto status = status_of(path);
      if (!status || !S_ISREG(status->st_mode)) continue;
      const auto known = durable_length_.find({status->st_dev, status->st_ino});
      // Only files longer than their durable length are listed. A tracked file of 10 bytes with 10
      // durable bytes has nothing to lose and is left out.
      if (known != durable_length_.end() && known->second < status->st_size) now.data.emplace_back(path, known->second);
    }
  }
  // Sorting makes two equal states compare equal, whatever order the directories were scanned in.
  std::sort(now.data.begin(), now.data.end());
  return now;
}

// A hard link to the file at `path`, so that a cut can put it back; empty when
// there is no such file (or it is a directory, which no change here replaces).
std::string power_cut_files::keep_backup(const std::string& path) {
  const auto status = status_of(path);
  if (!status || S_ISDIR(status->st_mode)) return {};
  // Backups get increasing numbers. A number already taken (EEXIST) just moves on to the next one;
  // any other error gives up with no backup.
  for (;;) {
    const std::string backup = backups_ + "/" + std::to_string(next_backup_++);
    if (::link(path.c_str(), backup.c_str()) == 0) return backup;
    if (errno != EEXIST) {
      must(false, "link " + path + " " + backup);
      return {};
    }
  }
}

// A file about to be written: what it holds now is durable unless the seam
// wrote it since its last sync.
void power_cut_files::track(int file) {
  struct stat status {};
  if (::fstat(file, &status) != 0) return;
  // try_emplace keeps the length seen at the first write since the last sync. A file tracked at
  // 100 bytes and appended to by 50 keeps 100 when it is tracked again at 150.
  if (!durable_length_.try_emplace({status.st_dev, status.st_ino}, status.st_size).second) return;
  // A cut looks for the file by its name: where it lives must be known.
  std::error_code error;
  // The /proc link gives the descriptor's current name. If it can't be read, the directory is not
  // noted and a cut will not find that file by name.
  const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file), error);
  if (!error) note_directory(directory_of(path));
}

void power_cut_files::note_directory(const std::string& directory) {
  // backups_ stays out because pending() adds it separately. Duplicates are skipped so each
  // directory is scanned once.
  if (directory != backups_ && std::find(directories_.begin(), directories_.end(), directory) == directories_.end()) {
    directories_.push_back(directory);
  }
}

// Saves what the coming change would destroy: the target a rename replaces, the file an unlink
// removes, or the prior mode and owner of a path for an unknown kind. Always returns 0.
int power_cut_files::before_change(const helpers::file_change& change) {
  const std::lock_guard lock(mutex_);
  in_flight noted;
  switch (change.what) {
    case helpers::file_change::kind::append:
    case helpers::file_change::kind::truncate:
      track(change.file);
      break;
    case helpers::file_change::kind::rename:
      // A rename replaces whatever is at `to`, so that is what must be linked aside.
      noted.backup = keep_backup(std::string(change.to));
      break;
    case helpers::file_change::kind::unlink:
      noted.backup = keep_backup(std::string(change.path));
      break;
    case helpers::file_change::kind::create:
    case helpers::file_change::kind::sync:
    case helpers::file_change::kind::sync_directory:
      break;
    default:
      // Unknown kinds with a path that does not exist leave existed false, so a cut removes
      // whatever the change made there.
      if (const auto status = status_of(std::string(change.path)); status && !change.path.empty()) {
        noted.existed = true;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type,
        // giving the value chmod takes in undo().
        noted.mode = status->st_mode & 07777;
        noted.owner = status->st_uid;
        noted.group = status->st_gid;
      }
      break;
  }
  // Keyed by thread, so calls on different threads do not mix their notes.
  in_flight_[std::this_thread::get_id()] = noted;
  return 0;
}

// Callers hold mutex_. Noting the directories keeps later scans covering them.
void power_cut_files::add_change(undurable::name_change change) {
  for (const auto& directory : change.directories) note_directory(directory);
  changes_.push_back(std::move(change));
}

void power_cut_files::after_change(const helpers::file_change& change, helpers::io_result outcome) {
  const std::lock_guard lock(mutex_);
  in_flight noted;
  // With no entry, noted stays default: no backup and not existed.
  if (const auto it = in_flight_.find(std::this_thread::get_id()); it != in_flight_.end()) {
    noted = std::move(it->second);
    in_flight_.erase(it);
  }
  if (!outcome.ok()) {
    // A failed operation is taken as having changed nothing. Its backup link is dropped and no
    // change is recorded.
    if (!noted.backup.empty()) ::unlink(noted.backup.c_str());
    return;
  }
  const std::string path(change.path);
  struct stat status {};
  switch (change.what) {
    case helpers::file_change::kind::create:
      // A new file has 0 durable bytes. If its directory is flushed but the file is never synced,
      // a cut truncates it to empty.
      if (::fstat(change.file, &status) == 0) durable_length_[{status.st_dev, status.st_ino}] = 0;
      add_change({.what = change_kind::created, .path = path, .directories = {directory_of(path)}});
      break;
    case helpers::file_change::kind::append:
      // The length before the write was already taken in before_change by track().
      break;
    case helpers::file_change::kind::truncate:
      if (::fstat(change.file, &status) == 0) {
        off_t& durable = durable_length_[{status.st_dev, status.st_ino}];
        // Truncating below the durable length lowers it, so a cut cannot grow the file back:
        // durable 100, truncated to 30, gives 30. Growing the file leaves 100.
        durable = std::min(durable, status.st_size);
      }
      break;
    case helpers::file_change::kind::sync:
      // A sync makes all of the data durable, so the inode is no longer tracked. Its name still
      // waits for a directory flush.
      if (::fstat(change.file, &status) == 0) durable_length_.erase({status.st_dev, status.st_ino});
      break;
    case helpers::file_change::kind::rename: {
      const std::string to(change.to);
      std::vector<std::string> directories{directory_of(path)};
      // A rename within one directory waits for one flush, and one between two directories waits
      // for both.
      if (directory_of(to) != directories.front()) directories.push_back(directory_of(to));
      add_change({.what = change_kind::renamed, .path = path, .to = to, .backup = noted.backup,
                  .directories = directories});
      break;
    }
    case helpers::file_change::kind::unlink:
      // Removing what was already gone changed nothing.
      if (!noted.backup.empty()) {
        add_change({.what = change_kind::unlinked, .path = path, .backup = noted.backup,
                    .directories = {directory_of(path)}});
      }
      break;
    case helpers::file_change::kind::sync_directory:
      // The slash is stripped so that the path matches the form directory_of() produces for each
      // change.
      flushed(without_trailing_slash(path));
      break;
    default:
      // A change on a descriptor alone has an empty path and counts as durable at once.
      if (!path.empty()) {
        add_change({.what = change_kind::other, .path = path, .directories = {directory_of(path)},
                    .existed = noted.existed, .mode = noted.mode, .owner = noted.owner, .group = noted.group});
      }
      break;
  }
}

// Each change loses this directory from its list. A change with none left is durable, so it is
// dropped and its backup link deleted. The order of the remaining changes is kept.
void power_cut_files::flushed(const std::string& directory) {
  std::vector<undurable::name_change> still;
  for (auto& change : changes_) {
    std::erase(change.directories, directory);
    if (!change.directories.empty()) {
      still.push_back(std::move(change));
    } else if (!change.backup.empty()) {
      must(::unlink(change.backup.c_str()) == 0, "unlink " + change.backup);
    }
  }
  changes_ = std::move(still);
}

void power_cut_files::undo(const undurable::name_change& change) {
  switch (change.what) {
    case change_kind::created:
      // The created file may have been removed since, so it is unlinked only if still present.
      if (status_of(change.path)) must(::unlink(change.path.c_str()) == 0, "unlink " + change.path);
      break;
    case change_kind::renamed:
      // A target since removed behind the seam's back has nothing to move back.
      if (status_of(change.to)) {
        must(::rename(change.to.c_str(), change.path.c_str()) == 0, "rename " + change.to + " " + change.path);
      }
      // This runs after the move back, so that `to` is free. Restoring the backup first would have
      // had it moved to `path` by the rename above.
      if (!change.backup.empty()) {
        must(::rename(change.backup.c_str(), change.to.c_str()) == 0, "rename " + change.backup + " " + change.to);
      }
      break;
    case change_kind::unlinked:
      // An unlinked change is recorded only with a backup, so the rename always has a source.
      must(::rename(change.backup.c_str(), change.path.c_str()) == 0, "rename " + change.backup + " " + change.path);
      break;
    case change_kind::other:
      if (!change.existed) {
        std::error_code error;
        // remove_all because the path may now be a directory with contents, as a mkdir leaves.
        std::filesystem::remove_all(change.path, error);
        must(!error, "remove " + change.path);
      } else if (status_of(change.path)) {
        must(::chmod(change.path.c_str(), change.mode) == 0, "chmod " + change.path);
        must(::lchown(change.path.c_str(), change.owner, change.group) == 0, "chown " + change.path);
      }
      break;
  }
}

void power_cut_files::cut_power() {
  const std::lock_guard lock(mutex_);
  // Latest first: creating a and then renaming a to b is undone by moving b back to a and then
  // unlinking a.
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) undo(*change);
  changes_.clear();
  // Once the names are back, each regular file in a noted directory is cut to its durable length.
  // Files are found by name, so one in an unnoted directory is not cut.
  for (const auto& directory : directories_) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      const std::string path = it->path();
      const auto status = status_of(path);
      if (!status || !S_ISREG(status->st_mode)) continue;
      const auto known = durable_length_.find({status->st_dev, status->st_ino});
      if (known != durable_length_.end() && known->second < status->st_size) {
        must(::truncate(path.c_str(), known->second) == 0, "truncate " + path);
      }
    }
  }
  // After a cut everything left is durable, so no inode stays tracked.
  durable_length_.clear();
  // Every link was put back or made pointless by an undone create; a cut
  // leaves no backup behind.
  std::vector<std::filesystem::path> left;
  std::error_code error;
  // Entries are collected first and removed afterwards, so the directory is not changed while it
  // is being iterated.
  for (std::filesystem::directory_iterator it(backups_, error), end; !error && it != end; it.increment(error)) {
    left.push_back(it->path());
  }
  for (const auto& path : left) std::filesystem::remove_all(path, error);
}

}  // namespace testing_support
