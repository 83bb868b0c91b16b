#include "services/spawn_descriptors.h"

#include <dirent.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace services {
namespace {

#if !defined(ZAZ_HAVE_ADDCLOSEFROM)
struct directory_closer {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// The number a /proc/self/fd entry names, or -1 for "." and "..".
int descriptor_named(const char* name) {
  int fd = -1;
  const char* end = name + std::strlen(name);
  const auto [last, error] = std::from_chars(name, end, fd);
  return error == std::errc() && last == end ? fd : -1;
}
#endif

}  // namespace

#if defined(ZAZ_HAVE_ADDCLOSEFROM)

bool close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest) noexcept {
  return posix_spawn_file_actions_addclosefrom_np(actions, lowest) == 0;
}

#else

// Without closefrom, the descriptors are listed here, in the agent, and the
// child started by posix_spawn only closes the numbers it is given: no code but
// the C library's close calls runs between its fork and its exec.
//
// The listing is a moment's picture, and the other threads go on meanwhile:
// - A descriptor opened after it is not closed by the child. Every descriptor
//   the agent opens is close-on-exec (O_CLOEXEC, SOCK_CLOEXEC, pipe2 and
//   memfd_create with their flag, libcurl's connections through the socket
//   callback of http_helper), so exec drops it all the same. Only a descriptor
//   that a library opens without close-on-exec in the instant between the
//   listing and the start can reach the command: that window is what
//   posix_spawn_file_actions_addclosefrom_np closes, where the C library has it.
// - A descriptor closed after it makes its close fail in the child with EBADF,
//   which posix_spawn ignores for numbers below the descriptor limit; a C
//   library that reported it would fail the start, and no command would run.
// - A number closed and opened again is closed in the child alone.
// Descriptors open when the agent started (inherited without close-on-exec)
// are in every listing, so they never reach a command.
bool close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest) noexcept {
  const std::unique_ptr<DIR, directory_closer> listing(::opendir("/proc/self/fd"));
  if (!listing) return false;
  const int own = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const int fd = descriptor_named(entry->d_name);
    // The listing's own descriptor is close-on-exec and closed before the start.
    if (fd < lowest || fd == own) continue;
    if (posix_spawn_file_actions_addclose(actions, fd) != 0) return false;
  }
  return true;
}

#endif

}  // namespace services
