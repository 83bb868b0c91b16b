/*
 * Snapshots a directory tree into memory and writes a snapshot back over it. take walks the tree,
 * records each directory and regular file with its mode, sorts the entries by path and folds them
 * into a fingerprint. File contents are stored once in contents_ and shared between snapshots by
 * index. content_of avoids rereading a file whose device, inode, size and timestamps match an
 * earlier read, and finds equal contents by hash, then by byte comparison. put_back empties the
 * top directory and recreates a chosen snapshot from its entries.
 */
#include "disk_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "helpers/unique_fd.h"

namespace testing_support {
namespace {

std::uint64_t mixed(std::uint64_t seed, std::uint64_t value) {
  // Folds value into seed so that both the values and their order change the result; take uses it
  // to combine the sorted entries.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("disk copies: " + what); }

std::string read_all(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the path fail to open instead of reading its target.
  const helpers::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) fail("cannot open " + path);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) fail("cannot read " + path);
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

void write_new(const std::string& path, std::string_view bytes, mode_t mode) {
  // O_EXCL with O_CREAT fails if anything already exists at the path, so nothing is written over;
  // put_back empties the tree first.
  const helpers::unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file) fail("cannot create " + path);
  while (!bytes.empty()) {
    const ssize_t put = ::write(file.get(), bytes.data(), bytes.size());
    // A return of 0 counts as an error, so a write that makes no progress cannot loop forever.
    if (put <= 0) fail("cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

disk_copies::disk_copies(std::string top) : top_(std::move(top)) {}

std::size_t disk_copies::content_of(const std::string& path, const version& seen) {
  // version holds device, inode, size and both times, so a file changed since its last read gets a
  // new key and is read again.
  if (const auto known = read_.find(seen); known != read_.end()) return known->second;
  std::string bytes = read_all(path);
  auto& same_hash = by_hash_[hash_of(bytes)];
  std::size_t content = contents_.size();
  // Equal hashes only narrow the search and the byte comparison decides, so two different contents
  // that collide are both kept.
  const auto same = std::find_if(same_hash.begin(), same_hash.end(), [&](std::size_t c) { return contents_[c] == bytes; });
  if (same != same_hash.end()) {
    content = *same;
  } else {
    contents_.push_back(std::move(bytes));
    same_hash.push_back(content);
  }
  read_[seen] = content;
  return content;
}

std::size_t disk_copies::take() {
  copy taken{.entries = {}, .fingerprint = 0};
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(top_, error), end; !error && it != end; it.increment(error)) {
    const std::string path = it->path();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) fail("cannot stat " + path);
    // Drops top_ and one separator: with top_ "/a", the path "/a/b/c" becomes "b/c".
    const std::string relative = path.substr(top_.size() + 1);
    if (S_ISDIR(status.st_mode)) {
      taken.entries.push_back({relative, status.st_mode, 0});
    } else if (S_ISREG(status.st_mode)) {
      const version seen{status.st_dev, status.st_ino, status.st_size,
                         std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec,
                         std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec};
      taken.entries.push_back({relative, status.st_mode, content_of(path, seen)});
    } else {
      // Anything else, such as a symbolic link, makes the snapshot fail.
      fail("neither a directory nor a regular file: " + path);
    }
  }
  // An error stops the walk early, so it is checked here to keep a partial listing from becoming a
  // snapshot.
  if (error) fail("cannot list " + top_ + ": " + error.message());
  // Sorting makes the fingerprint independent of listing order and puts each directory before its
  // contents for put_back.
  std::sort(taken.entries.begin(), taken.entries.end(), [](const entry& a, const entry& b) { return a.path < b.path; });
  for (const auto& e : taken.entries) {
    taken.fingerprint = mixed(taken.fingerprint, hash_of(e.path));
    taken.fingerprint = mixed(taken.fingerprint, e.mode);
    // Directories add only path and mode, while a file also adds the hash of its contents, so
    // trees with the same paths, modes and contents give the same fingerprint.
    if (S_ISREG(e.mode)) taken.fingerprint = mixed(taken.fingerprint, hash_of(contents_[e.content]));
  }
  copies_.push_back(std::move(taken));
  // The returned number is the index put_back takes.
  return copies_.size() - 1;
}

void disk_copies::put_back(std::size_t number) const {
  std::vector<std::filesystem::path> present;
  std::error_code error;
  for (std::filesystem::directory_iterator it(top_, error), end; !error && it != end; it.increment(error)) {
    present.push_back(it->path());
  }
  // Everything directly under top_ is removed, but top_ itself stays.
  for (const auto& path : present) std::filesystem::remove_all(path);
  // Sorted by path, a directory comes before what it holds.
  for (const auto& e : copies_.at(number).entries) {
    const std::string path = top_ + "/" + e.path;
    if (S_ISDIR(e.mode)) {
      if (::mkdir(path.c_str(), e.mode & 07777) != 0) fail("cannot make " + path);
    } else {
      write_new(path, contents_[e.content], e.mode & 07777);
    }
    // chmod after creating sets the exact bits, since mkdir and open apply the umask to the mode
    // they were given.
    if (::chmod(path.c_str(), e.mode & 07777) != 0) fail("cannot chmod " + path);
  }
}

}  // namespace testing_support
