#pragma once

#include <string>
#include <string_view>
#include <vector>

// Helpers for tests that run inside the test bed (tests/testbed/testbed).
namespace testing_support {

/// Writes `content` to `path`, creating missing parent directories. Throws on failure.
void write_file(const std::string& path, std::string_view content);
/// The whole content of `path`; throws when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
/// Removes a file or a directory tree; a missing path is fine.
void remove_path(const std::string& path);

/// Sets how the stub of `tool` (nmcli, systemctl, ...) answers its next calls.
void set_stub(const std::string& tool, std::string_view out, int exit_status = 0,
              std::string_view err = {});
/// The argument lines of every call of the stub so far.
std::vector<std::string> stub_calls(const std::string& tool);
/// Forgets answers and calls of every stub: they answer as a healthy device again.
void reset_stubs();

inline constexpr const char* kConfigPath = "/etc/zaz-aradud-edera/zaz-aradud-edera.conf";
inline constexpr const char* kIsoInfoPath = "/var/lib/tarn-iso-info";
inline constexpr const char* kTestHost = "vel.school.test";

/// A device set up to reach the development server: configuration file with
/// base_url vel.school.test and the given extra lines, and "DE" in the image file.
void provision_device(std::string_view extra_config = {});

}  // namespace testing_support
