#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/file_operations.h"

namespace testing_support {

/// What a disk has not made durable yet, told by path, so that it outlives the
/// seam that saw it made: a later life of the program goes on from it, and a
/// copy of the disk taken meanwhile can have its power cut as the disk would.
struct undurable {
  /// A change of names (or of a name's metadata) that a flush of its
  /// directory has not yet made durable.
  struct name_change {
    enum class kind { created, renamed, unlinked, other };
    kind what = kind::other;
    std::string path;
    std::string to{};      // renamed: the new name
    std::string backup{};  // renamed: the file the target was; unlinked: the file; empty when none
    std::vector<std::string> directories{};  // all of them must be flushed
    // other: what `path` was before the change
    bool existed = false;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const name_change&) const = default;
  };
  std::vector<name_change> changes;  // in the order they were made
  /// Files with data beyond what a flush made durable: every name of such a
  /// file, with the length that is durable.
  std::vector<std::pair<std::string, off_t>> data;

  bool operator==(const undurable&) const = default;
  /// One line per change and per file, for comparing and for traces.
  [[nodiscard]] std::string text() const;
};

/// The file operations of a disk whose power can be cut: they remember what
/// is not durable yet, and cut_power() loses exactly that, as a machine
/// switched off there would. The model:
///   - a file's data is durable up to the length it had at its last sync();
///     one the seam has not written is durable as it is;
///   - a create, rename or unlink is durable once its directory is flushed
///     (sync_directory(); a rename between two directories needs both); a
///     sync() of the file does not make its name durable;
///   - a change of a kind this seam does not know (one added to the seam
///     later: mkdir, chmod, chown, ...) with a path is taken as a change of
///     that name or its metadata, durable once the directory holding it is
///     flushed: a cut removes the path when it did not exist before, and puts
///     its mode and owner back when it did; one on a descriptor alone counts
///     as durable at once.
/// A cut undoes the changes not durable, the latest first, then cuts every
/// file back to its durable length. A file a rename replaced or an unlink
/// removed is kept meanwhile as a hard link in `backups`, a private directory
/// outside the ones changed but on their file system; a link is removed once
/// its change is durable or undone. Any thread.
class power_cut_files : public helpers::file_operations {
 public:
  /// Goes on from what an earlier life left not durable.
  explicit power_cut_files(std::string backups, const undurable& earlier = {});

  /// What is not durable now.
  [[nodiscard]] undurable pending() const;

  /// Loses what is not durable; everything left is durable then.
  void cut_power();

 protected:
  int before_change(const helpers::file_change& change) override;
  void after_change(const helpers::file_change& change, helpers::io_result outcome) override;

 private:
  using inode = std::pair<dev_t, ino_t>;
  // What before_change() learnt for after_change() of the same call.
  struct in_flight {
    std::string backup;
    bool existed = false;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
  };

  std::string keep_backup(const std::string& path);
  void track(int file);
  void note_directory(const std::string& directory);
  void flushed(const std::string& directory);
  void undo(const undurable::name_change& change);
  void add_change(undurable::name_change change);

  std::string backups_;
  mutable std::mutex mutex_;
  std::vector<undurable::name_change> changes_;
  std::map<inode, off_t> durable_length_;  // files written since their last sync
  std::vector<std::string> directories_;   // where the files named so far live
  std::map<std::thread::id, in_flight> in_flight_;
  unsigned long next_backup_ = 0;
};

}  // namespace testing_support
