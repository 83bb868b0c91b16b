/*
 * Wraps read, pread and write in loops that retry after EINTR and report the failing call's errno
 * as an io_result. Both whole-file readers open the path into a unique_fd and share read_to_end,
 * which appends 64 KiB chunks until read returns 0. Only read_whole_file clears content on
 * failure.
 */
#include "helpers/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "helpers/unique_fd.h"

namespace helpers {
namespace {

// Appends what is left of `fd` to `content`.
io_result read_to_end(int fd, std::string& content) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno};
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

io_result write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno};
    }
    // A short write leaves the rest in data, and the next pass writes it.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

io_result read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {errno};
    // pread gives 0 at end of file: asking for 10 bytes where only 4 remain stops with done at 4
    // and returns EIO, with out still resized to 10.
    if (got == 0) return {EIO};
    done += static_cast<std::size_t>(got);
  }
  return {};
}

io_result read_whole_file(const char* path, std::string& content) {
  const unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
  const io_result read = file ? read_to_end(file.get(), content) : io_result{errno};
  if (!read.ok()) content.clear();
  return read;
}

io_result read_regular_file(const char* path, std::string& content) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, which the fstat check then
  // turns away.
  const unique_fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return {errno};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return {errno};
  if (!S_ISREG(status.st_mode)) return {EINVAL};
  return read_to_end(file.get(), content);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace helpers
