#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/io_result.h"

namespace helpers {

/// Writes all of `data` to `fd`, resuming after interruptions; the error of
/// the write that failed.
[[nodiscard]] io_result write_all(int fd, std::string_view data);

/// Reads exactly `size` bytes at `offset` of `fd` into `out` (resized to
/// them), resuming after interruptions; the read's error, or EIO when the file
/// ends first.
[[nodiscard]] io_result read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out);

/// Appends the whole file to `content`; the error of the open or read that
/// failed, `content` then cleared.
[[nodiscard]] io_result read_whole_file(const char* path, std::string& content);

/// Appends the bytes of the regular file at `path` to `content`; EINVAL for
/// anything else (a FIFO is refused at once, never waited on), or the error of
/// the call that failed, `content` then holding what was read so far.
[[nodiscard]] io_result read_regular_file(const char* path, std::string& content);

/// The directory part of `path`: "." for a bare name, "/" for a name in the root.
[[nodiscard]] std::string directory_of(const std::string& path);

}  // namespace helpers
