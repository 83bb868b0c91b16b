#include "helpers/file_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "helpers/file_io.h"

namespace helpers {
namespace {

io_result outcome(bool succeeded) { return succeeded ? io_result{} : io_result{errno}; }

// What a refusal of the seam looks like to the caller.
io_result refused(int error) {
  errno = error;
  return {error};
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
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
  file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  const io_result result = outcome(static_cast<bool>(file));
  described.file = file.get();
  after_change(described, result);
  return result;
}

io_result file_operations::append(int file, std::string_view data) {
  return change({.what = file_change::kind::append, .file = file}, [&] { return outcome(write_all(file, data)); });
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

io_result file_operations::replace(const std::string& path, std::string_view value) {
  const auto slash = path.rfind('/');
  const std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  unique_fd file;
  // A temporary file a crash left behind is in the way: it holds nothing of value.
  io_result result = unlink(temporary);
  if (result.ok()) result = create(temporary, file);
  if (result.ok()) result = append(file.get(), value);
  if (result.ok()) result = sync(file.get());
  file.reset();
  if (result.ok()) result = rename(temporary, path);
  if (!result.ok()) {
    ::unlink(temporary.c_str());
    return result;
  }
  return sync_directory(directory_of(path));
}

file_operations& real_file_operations() {
  static file_operations instance;
  return instance;
}

}  // namespace helpers
