#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace helpers {

/// Writes all of `data` to `fd`, resuming after interruptions; false when a
/// write fails (errno tells why).
[[nodiscard]] bool write_all(int fd, std::string_view data);

/// Reads exactly `size` bytes at `offset` of `fd` into `out` (resized to
/// them), resuming after interruptions; false when a read fails or the file
/// ends first.
[[nodiscard]] bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out);

/// Appends the whole file to `content`; false, with `content` cleared, when it
/// cannot be opened or read.
[[nodiscard]] bool read_whole_file(const char* path, std::string& content);

/// Appends the bytes of the regular file at `path` to `content`; false for
/// anything else (a FIFO is refused at once, never waited on) or when a read
/// fails, `content` then holding what was read so far.
[[nodiscard]] bool read_regular_file(const char* path, std::string& content);

/// The directory part of `path`: "." for a bare name, "/" for a name in the root.
[[nodiscard]] std::string directory_of(const std::string& path);

}  // namespace helpers
