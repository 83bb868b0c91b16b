#pragma once

#include <spawn.h>

namespace services {

/// Adds to `actions` what makes a program started with them hold no descriptor
/// of the agent numbered `lowest` or higher: the actions added before stay in
/// force, so descriptors they set up below `lowest` reach the program.
///
/// With the C library's posix_spawn_file_actions_addclosefrom_np (glibc 2.34
/// and later) that is one action. Without it, or when the build forces the
/// other way (ZAZ_SPAWN_WITHOUT_CLOSEFROM), every descriptor open in this
/// process now is listed from /proc/self/fd and gets a close action of its own.
///
/// False when the guarantee cannot be given (/proc cannot be read, an action
/// cannot be added): `actions` must then not be used to start anything. Logs
/// nothing, throws nothing; any thread may call it.
[[nodiscard]] bool close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest) noexcept;

}  // namespace services
