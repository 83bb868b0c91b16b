#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace testing_support {

/// Copies of a directory tree taken while a program changes it, kept in
/// memory, so that any of them can be put back: a crash test copies the disk
/// at every step of a run, then starts the program again from each copy. A
/// content is held once however many copies have it. Used by one thread.
class disk_copies {
 public:
  /// The directory copied; it stays when a copy is put back (it may be a mount point).
  explicit disk_copies(std::string top);

  /// Copies what is under the top directory now (directories, regular files,
  /// modes); the copy's number.
  std::size_t take();
  /// Makes the top directory hold exactly copy `number`.
  void put_back(std::size_t number) const;
  /// Equal for copies with the same names, kinds, modes and contents.
  [[nodiscard]] std::uint64_t fingerprint(std::size_t number) const { return copies_.at(number).fingerprint; }

 private:
  struct entry {
    std::string path;  // relative to the top
    mode_t mode;       // with the file type
    std::size_t content;
  };
  struct copy {
    std::vector<entry> entries;  // parents first
    std::uint64_t fingerprint;
  };
  // A file unchanged since it was read last: its inode, size, change and modification times.
  using version = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

  std::size_t content_of(const std::string& path, const version& seen);

  std::string top_;
  std::vector<std::string> contents_;
  std::map<std::uint64_t, std::vector<std::size_t>> by_hash_;
  std::map<version, std::size_t> read_;
  std::vector<copy> copies_;
};

}  // namespace testing_support
