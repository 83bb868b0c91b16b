#include "helpers/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"

namespace helpers {
namespace {

// Links followed one after another before the replacement gives up (ELOOP).
constexpr int kMostLinks = 8;
constexpr int kDirectorySyncAttempts = 3;
constexpr int kTemporaryNameAttempts = 16;

io_result failed() { return {errno}; }

io_result outcome(bool succeeded) { return succeeded ? io_result{} : io_result{errno}; }

// What a refusal of the seam looks like to the caller.
io_result refused(int error) {
  errno = error;
  return {error};
}

// Where a replacement writes: the directory (held open, so that every step
// acts in the one that was checked) and the name in it.
struct replacement_target {
  std::string path;  // as the last link followed names it
  std::string directory;
  std::string name;
  unique_fd at;
  bool exists = false;         // a file (not a link being replaced) is in place
  struct stat found {};        // what is in place, when `exists`
  bool replaces_link = false;  // a link nobody vouches for gives way to the file
};

// A link root may follow: only root can have made it, or changed where it points.
bool trusted_link(const struct stat& link, const struct stat& directory) {
  return link.st_uid == 0 && directory.st_uid == 0 && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Finds what a replacement of `path` replaces, following trusted links at the
// last component by hand, one at a time, so that each one is judged.
io_result resolve(const std::string& path, replacement_target& target) {
  std::string current = path;
  for (int hop = 0;; ++hop) {
    target.path = current;
    target.directory = directory_of(current);
    target.name = current.substr(current.rfind('/') + 1);
    if (target.name.empty() || target.name == "." || target.name == "..") return {EISDIR};
    target.at.reset(::open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.at) return failed();
    struct stat entry {};
    if (::fstatat(target.at.get(), target.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? io_result{} : failed();
    }
    if (!S_ISLNK(entry.st_mode)) {
      target.exists = true;
      target.found = entry;
      return {};
    }
    struct stat directory {};
    if (::fstat(target.at.get(), &directory) != 0) return failed();
    if (!trusted_link(entry, directory)) {
      target.replaces_link = true;
      return {};
    }
    if (hop == kMostLinks) return {ELOOP};
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(target.at.get(), target.name.c_str(), text, sizeof text);
    if (length < 0) return failed();
    if (static_cast<std::size_t>(length) == sizeof text) return {ENAMETOOLONG};
    const std::string points_to(text, static_cast<std::size_t>(length));
    current = points_to.starts_with('/') ? points_to : target.directory + "/" + points_to;
  }
}

// 16 hexadecimal digits from the kernel's random source: a name nobody can
// plant anything under in advance.
io_result random_suffix(std::string& suffix) {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t read = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (read < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    got += static_cast<std::size_t>(read);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  suffix.clear();
  for (const unsigned char byte : bytes) {
    suffix += kHex[byte >> 4];
    suffix += kHex[byte & 0xF];
  }
  return {};
}

}  // namespace

template <typename Call>
io_result file_operations::change(file_change described, Call call) {
  if (const int error = before_change(described)) return refused(error);
  const io_result result = call();
  after_change(described, result);
  return result;
}

io_result file_operations::create(const std::string& path, unique_fd& file) {
  file_change described{.what = file_change::kind::create, .path = path};
  if (const int error = before_change(described)) return refused(error);
  file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const io_result result = outcome(static_cast<bool>(file));
  described.file = file.get();
  after_change(described, result);
  return result;
}

io_result file_operations::append(int file, std::string_view data) {
  return change({.what = file_change::kind::append, .file = file}, [&] { return write_all(file, data); });
}

io_result file_operations::truncate(int file, off_t size) {
  return change({.what = file_change::kind::truncate, .file = file},
                [&] { return outcome(::ftruncate(file, size) == 0); });
}

io_result file_operations::sync(int file) {
  return change({.what = file_change::kind::sync, .file = file}, [&] { return outcome(::fsync(file) == 0); });
}

io_result file_operations::rename(const std::string& from, const std::string& to) {
  return change({.what = file_change::kind::rename, .path = from, .to = to},
                [&] { return outcome(::rename(from.c_str(), to.c_str()) == 0); });
}

io_result file_operations::unlink(const std::string& path) {
  return change({.what = file_change::kind::unlink, .path = path},
                [&] { return outcome(::unlink(path.c_str()) == 0 || errno == ENOENT); });
}

io_result file_operations::sync_directory(const std::string& directory) {
  return change({.what = file_change::kind::sync_directory, .path = directory}, [&] {
    const unique_fd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return outcome(handle && ::fsync(handle.get()) == 0);
  });
}

io_result file_operations::change_mode(int file, mode_t mode) {
  return change({.what = file_change::kind::change_mode, .file = file},
                [&] { return outcome(::fchmod(file, mode) == 0); });
}

io_result file_operations::change_owner(int file, uid_t owner, gid_t group) {
  return change({.what = file_change::kind::change_owner, .file = file},
                [&] { return outcome(::fchown(file, owner, group) == 0); });
}

io_result file_operations::make_directory(const std::string& path, mode_t mode) {
  return change({.what = file_change::kind::make_directory, .path = path}, [&] {
    if (::mkdir(path.c_str(), mode) != 0) return failed();
    // The process's umask may have narrowed it.
    const unique_fd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return outcome(made && ::fchmod(made.get(), mode) == 0);
  });
}

io_result file_operations::create_temporary(int at, const std::string& directory, const std::string& prefix,
                                            std::string& name, unique_fd& file) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string suffix;
    if (const io_result drawn = random_suffix(suffix); !drawn.ok()) return drawn;
    name = prefix + suffix;
    const std::string path = directory + "/" + name;
    file_change described{.what = file_change::kind::create, .path = path};
    if (const int error = before_change(described)) {
      name.clear();
      return refused(error);
    }
    file.reset(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const io_result result = outcome(static_cast<bool>(file));
    described.file = file.get();
    after_change(described, result);
    if (result.ok()) return result;
    if (result.error != EEXIST) {
      name.clear();
      return result;
    }
  }
  name.clear();
  return {EEXIST};
}

io_result file_operations::rename_within(int at, const std::string& directory, const std::string& from,
                                         const std::string& to) {
  const std::string from_path = directory + "/" + from;
  const std::string to_path = directory + "/" + to;
  return change({.what = file_change::kind::rename, .path = from_path, .to = to_path},
                [&] { return outcome(::renameat(at, from.c_str(), at, to.c_str()) == 0); });
}

void file_operations::remove_stale_temporaries(int at, const std::string& directory, const std::string& prefix) {
  // The listing reads its own descriptor: `at` stays where it is.
  const int copy = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), ::closedir);
  if (!listing) {
    ::close(copy);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix)) stale.emplace_back(name);
  }
  // Each file has one writer at a time: nothing found here is still being written.
  for (const auto& name : stale) {
    const std::string path = directory + "/" + name;
    if (!change({.what = file_change::kind::unlink, .path = path},
                [&] { return outcome(::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT); })
             .ok()) {
      return;
    }
  }
}

void file_operations::sync_after_rename(int at, const std::string& directory) {
  int error = 0;
  for (int attempt = 0; attempt < kDirectorySyncAttempts; ++attempt) {
    error = change({.what = file_change::kind::sync_directory, .path = directory},
                   [&] { return outcome(::fsync(at) == 0); })
                .error;
    if (error == 0) return;
  }
  // The file is in place; only a crash before the disk catches up could lose it.
  log(LOG_WARNING, "[file_operations]: Каталог [%s] не сброшен на диск после замены файла: %s", directory.c_str(),
      error_text(error).c_str());
}

io_result file_operations::replace(const std::string& path, std::string_view value, const replace_options& options) {
  replacement_target target;
  if (const io_result found = resolve(path, target); !found.ok()) return found;
  const int at = target.at.get();
  const std::string prefix = "." + target.name + ".tmp";
  if (options.remove_stale_temporaries) remove_stale_temporaries(at, target.directory, prefix);

  std::string temporary;
  unique_fd file;
  io_result result = create_temporary(at, target.directory, prefix, temporary, file);
  // The mode is set before any byte is written: a copy of a private file is
  // never readable by others, not even for the moment of the write.
  if (result.ok()) {
    if (options.mode == file_mode::agent_private) {
      result = change_mode(file.get(), 0600);
    } else if (!target.exists) {
      result = change_mode(file.get(), 0644);
    } else {
      // The owner first: giving a file away clears its set-user-ID bits.
      result = change_owner(file.get(), target.found.st_uid, target.found.st_gid);
      if (result.error == EPERM && ::geteuid() != 0) result = {};  // as near as a non-root writer gets
      if (result.ok()) result = change_mode(file.get(), target.found.st_mode & 07777);
    }
  }
  if (result.ok()) result = append(file.get(), value);
  if (result.ok()) result = sync(file.get());
  if (result.ok() && ::close(file.release()) != 0) result = failed();
  file.reset();
  if (result.ok()) result = rename_within(at, target.directory, temporary, target.name);
  if (!result.ok()) {
    if (!temporary.empty()) ::unlinkat(at, temporary.c_str(), 0);
    return result;
  }
  if (target.replaces_link) {
    log(LOG_WARNING,
        "[file_operations]: Символическая ссылка [%s] заменена файлом: её мог оставить не root (ссылка или её каталог "
        "не принадлежат root либо каталог доступен на запись другим), по ней агент не пишет",
        target.path.c_str());
  }
  sync_after_rename(at, target.directory);
  return {};
}

file_operations& real_file_operations() {
  static file_operations instance;
  return instance;
}

}  // namespace helpers
