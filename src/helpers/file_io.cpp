#include "helpers/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "helpers/unique_fd.h"

namespace helpers {
namespace {

// The file a write to `path` must replace: a symbolic link stays in place and
// the file it points at receives the new content.
std::string replacement_target(const std::string& path) {
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Temporary files of `target` are named "." + its name + ".tmp" + digits.
std::string temporary_prefix(const std::string& target) { return "." + target.substr(target.rfind('/') + 1) + ".tmp"; }

// Removes what earlier replacements of `target` left behind when the agent
// was killed in the middle of one. Each file has one writer at a time, so
// nothing found here is still being written.
void remove_stale_temporaries(const std::string& target) {
  const std::string prefix = temporary_prefix(target);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory_of(target), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (name.starts_with(prefix)) ::unlink(entry->path().c_str());
  }
}

// A new, exclusively created file next to `target`, with the permission bits
// and owner of the file it will replace before any byte is in it: a copy of a
// file readable by root alone must never be readable by others, not even for
// the moment of the write. A new target gets the process's default mode.
unique_fd create_temporary(const std::string& target, std::string& temporary_path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  struct stat existing {};
  const bool replaces = ::stat(target.c_str(), &existing) == 0;
  // Owner-only whenever the target's mode cannot be known.
  const mode_t create_mode = (replaces || errno != ENOENT) ? 0600 : 0666;
  const std::string stem = directory_of(target) + "/" + temporary_prefix(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_path = stem + std::to_string(random() % 1000000000);
    unique_fd fd(::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fd;
    }
    if (replaces && (::fchmod(fd.get(), existing.st_mode & 07777) != 0 ||
                     (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0 && errno != EPERM))) {
      ::unlink(temporary_path.c_str());
      return {};
    }
    return fd;
  }
  return {};
}

// Appends what is left of `fd` to `content`; false when a read fails.
bool read_to_end(int fd, std::string& content) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool read_whole_file(const char* path, std::string& content) {
  const unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file && read_to_end(file.get(), content)) return true;
  content.clear();
  return false;
}

bool read_regular_file(const char* path, std::string& content) {
  const unique_fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  return file && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && read_to_end(file.get(), content);
}

bool replace_file(const std::string& path, std::string_view value) {
  const std::string target = replacement_target(path);
  remove_stale_temporaries(target);
  std::string temporary_path;
  unique_fd file = create_temporary(target, temporary_path);
  if (!file) return false;
  bool written = write_all(file.get(), value) && ::fsync(file.get()) == 0;
  written = ::close(file.release()) == 0 && written;
  if (!written || ::rename(temporary_path.c_str(), target.c_str()) != 0) {
    ::unlink(temporary_path.c_str());
    return false;
  }
  unique_fd directory(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return true;
}

}  // namespace helpers
