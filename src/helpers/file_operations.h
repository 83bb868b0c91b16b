#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "helpers/io_result.h"
#include "helpers/unique_fd.h"

namespace helpers {

/// Who may read a file the agent replaces; every caller says which.
enum class file_mode {
  /// The agent's own state: 0600, owned by the agent, made so even when the
  /// file found in place is looser or someone else's.
  agent_private,
  /// A file other software reads: the mode and owner of the file found in
  /// place are kept; a new file is 0644, owned by the agent.
  keep_existing,
};

/// How replace() treats the file it replaces.
struct replace_options {
  file_mode mode;
  /// Whether the directory is looked through for temporary files an
  /// interrupted replacement of the same file left. A directory whose owner
  /// clears them itself (the result spool, at start-up) is spared the listing.
  bool remove_stale_temporaries = true;
};

/// What one change of the disk is about to do: which call, on which path (a
/// directory for `sync_directory`) or descriptor, and for a rename its target.
struct file_change {
  enum class kind { create, append, truncate, sync, rename, unlink, sync_directory, change_mode, change_owner,
                    make_directory };
  kind what;
  std::string_view path{};  // empty for calls on a descriptor
  int file = -1;            // the descriptor of append, truncate, sync, change_mode, change_owner
  std::string_view to{};    // the target of a rename
};

/// The operations the agent changes the disk with. Each change goes through
/// before_change() first and after_change() once made: tests override them to
/// stop the program at any one of them, or to cut its power there (what was
/// not yet flushed is lost), and check what a restart makes of the disk, or to
/// refuse one. Files are created owner-only (0600), exclusively, without
/// following a link, and close-on-exec. Any thread.
class file_operations {
 public:
  virtual ~file_operations() = default;

  /// A new file at `path`, opened for reading and writing; fails when anything exists there.
  [[nodiscard]] io_result create(const std::string& path, unique_fd& file);
  /// Writes all of `data` at the end of `file`.
  [[nodiscard]] io_result append(int file, std::string_view data);
  /// Cuts `file` to `size` bytes.
  [[nodiscard]] io_result truncate(int file, off_t size);
  /// Flushes `file` to disk.
  [[nodiscard]] io_result sync(int file);
  [[nodiscard]] io_result rename(const std::string& from, const std::string& to);
  /// Removes `path`; one that is already gone is no failure.
  [[nodiscard]] io_result unlink(const std::string& path);
  /// Flushes the names in `directory` to disk.
  [[nodiscard]] io_result sync_directory(const std::string& directory);
  /// Sets the permission bits of the open `file`.
  [[nodiscard]] io_result change_mode(int file, mode_t mode);
  /// Gives the open `file` to `owner` and `group`.
  [[nodiscard]] io_result change_owner(int file, uid_t owner, gid_t group);
  /// A new directory at `path` with exactly `mode`; EEXIST when something is there.
  [[nodiscard]] io_result make_directory(const std::string& path, mode_t mode);

  /// Replaces the file at `path` with `value`, atomically, the one way the
  /// agent does so: a temporary file beside it, created exclusively under a
  /// random name, given its mode (`options.mode`) before any byte is in it, is
  /// written, flushed and renamed over the path; then the directory is flushed
  /// (retried a few times; the file is in place whatever it answers). A crash
  /// leaves the old content or the new, and at worst the temporary file,
  /// removed by the next replacement of the same file (or by the directory's
  /// owner). A symbolic link at `path` is followed only when it and the
  /// directory holding it belong to root and that directory is writable by no
  /// one else (an administrator's own link); any other link is replaced by the
  /// file, with a LOG_WARNING naming the path, so that root never writes where
  /// a user pointed. One writer per file at a time.
  [[nodiscard]] io_result replace(const std::string& path, std::string_view value, const replace_options& options);

 protected:
  /// Called before every operation that changes the disk: 0 lets it go on,
  /// an errno refuses it with that error.
  virtual int before_change(const file_change& /*change*/) { return 0; }
  /// Called after every operation that went to the system, with its outcome;
  /// for a create, `change.file` is the new descriptor.
  virtual void after_change(const file_change& /*change*/, io_result /*outcome*/) {}

 private:
  // One change: announced, made by `call` unless refused, reported.
  template <typename Call>
  io_result change(file_change described, Call call);

  // The steps of replace(), each one change, relative to the directory `at`.
  [[nodiscard]] io_result create_temporary(int at, const std::string& directory, const std::string& prefix,
                                           std::string& name, unique_fd& file);
  [[nodiscard]] io_result rename_within(int at, const std::string& directory, const std::string& from,
                                        const std::string& to);
  void remove_stale_temporaries(int at, const std::string& directory, const std::string& prefix);
  void sync_after_rename(int at, const std::string& directory);
};

/// The operations as they are. Any thread.
file_operations& real_file_operations();

}  // namespace helpers
