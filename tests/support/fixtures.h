#pragma once

#include <string>
#include <cstddef>
#include <string_view>
#include <utility>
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
/// Makes `path` a plain file holding `content`, or removes it when `content` is
/// null. A symbolic link at `path` (the test bed's /etc holds some into the
/// host's /usr) is replaced, never written through.
void set_file(const std::string& path, const char* content);

/// Sets how the stub of `tool` (nmcli, systemctl, ...) answers its next calls.
/// "TOOL.WORD" sets the answer to the calls whose first argument is WORD alone
/// ("systemctl.show").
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

/// Runs `command` with /bin/sh and returns what it printed (standard error
/// included). Throws, with that text, when the command fails.
std::string shell(const std::string& command);
/// A new empty directory under /run, which the test bed throws away.
std::string make_temp_dir(const std::string& prefix);
/// Puts an executable script named `tool` first on PATH, for this process and
/// every command it runs: a stand-in for a real tool that cannot be made to fail.
void override_tool(const std::string& tool, std::string_view script);

/// Builds `spec` with "rpmbuild -bb" in a private top directory, with the given
/// macro definitions, and returns the path of the one binary package it wrote.
/// A non-zero `build_time` (seconds since the epoch) becomes the package's build time.
std::string rpmbuild(const std::string& spec, const std::vector<std::pair<std::string, std::string>>& defines,
                     long build_time = 0);

/// A small architecture-independent package.
struct rpm_recipe {
  std::string name;
  std::string version = "1.0";
  std::string release = "1";
  std::string license = "GPLv2+";
  std::string group = "Applications/System";
  std::size_t payload_bytes = 0;  // size of its one file; no file when 0
  long build_time = 0;           // seconds since the epoch; now when 0
};
/// Writes a spec file for `recipe`, builds it and returns the path of the .rpm.
std::string build_rpm(const rpm_recipe& recipe);
/// Records the package in the test bed's RPM database (no file is installed,
/// no scriptlet runs).
void install_rpm_record(const std::string& rpm);

/// A throwaway OpenPGP signing key in a home of its own; the agent that gpg
/// starts for it is stopped when the key goes out of scope.
class signing_key {
 public:
  signing_key();
  ~signing_key();
  signing_key(const signing_key&) = delete;
  signing_key& operator=(const signing_key&) = delete;

  /// The long key identifier, 16 lower-case hexadecimal digits.
  [[nodiscard]] const std::string& id() const { return id_; }
  /// Adds this key's signature to the package file.
  void sign(const std::string& rpm) const;

 private:
  std::string home_;
  std::string id_;
};

}  // namespace testing_support
