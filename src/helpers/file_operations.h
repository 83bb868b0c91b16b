#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "helpers/unique_fd.h"

namespace helpers {

/// The outcome of a file operation: 0, or the errno of the call that failed,
/// taken where it failed.
struct io_result {
  int error = 0;
  [[nodiscard]] bool ok() const noexcept { return error == 0; }
};

/// What one change of the disk is about to do: which call, on which path (a
/// directory for `sync_directory`) or descriptor, and for a rename its target.
struct file_change {
  enum class kind { create, append, truncate, sync, rename, unlink, sync_directory };
  kind what;
  std::string_view path{};  // empty for calls on a descriptor
  int file = -1;            // the descriptor of append, truncate and sync
  std::string_view to{};    // the target of a rename
};

/// The operations the result spool changes the disk with. Each change goes
/// through before_change() first and after_change() once made: tests override
/// them to stop the program at any one of them, or to cut its power there
/// (what was not yet flushed is lost), and check what a restart makes of the
/// disk, or to refuse one. Files are created owner-only (0600) and
/// close-on-exec. Any thread.
class file_operations {
 public:
  virtual ~file_operations() = default;

  /// A new file at `path`, opened for reading and writing; fails when it exists.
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

  /// Replaces the file at `path` with `value`, atomically: a temporary file
  /// ".<name>.tmp" beside it is written, flushed and renamed over it, and the
  /// directory is flushed. A crash leaves the old content or the new, and at
  /// worst the temporary file, which the owner of the directory removes.
  [[nodiscard]] io_result replace(const std::string& path, std::string_view value);

 protected:
  /// Called before every operation that changes the disk: 0 lets it go on,
  /// an errno refuses it with that error.
  virtual int before_change(const file_change& /*change*/) { return 0; }
  /// Called after every operation that went to the system, with its outcome;
  /// for a create, `change.file` is the new descriptor.
  virtual void after_change(const file_change& /*change*/, io_result /*outcome*/) {}

 private:
  template <typename Call>
  io_result change(file_change described, Call call);
};

/// The operations as they are. Any thread.
file_operations& real_file_operations();

}  // namespace helpers
