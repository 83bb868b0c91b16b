/*
 * Helpers that tests in the test bed use to shape the device and to check what the agent did. The
 * stubs are steered through files under kStubDir: set_stub writes a tool's .out, .rc and .err
 * answers, stub_calls reads its .calls lines, and reset_stubs empties the directory. Commands run
 * through shell, which rpmbuild, build_rpm, install_rpm_record and signing_key all use, so a
 * failing command surfaces as std::runtime_error carrying what it printed. make_temp_dir puts
 * every new directory under /run/testbed/tmp.
 */
#include "fixtures.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

namespace {
// Stub files are named after the tool plus a suffix, e.g. "nmcli.out", "nmcli.rc", "nmcli.err" and
// "nmcli.calls".
const fs::path kStubDir = "/run/testbed/stubs";
}

// The file is truncated, not appended to. A failed open leaves the stream failed, so the flush
// check also reports a file that could not be opened.
void write_file(const std::string& path, std::string_view content) {
  const fs::path target(path);
  // A bare name such as "a.txt" has no parent part, so no directory is created for it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("write_file: cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_file: cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// symlink_status does not follow links, so a dangling symbolic link counts as existing; any error
// gives a status that is not "exists", hence false.
bool file_exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Errors are swallowed: a missing path or a failed removal leaves no trace.
void remove_path(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

// Removing first matters: an ofstream opened on a symbolic link would write into its target.
void set_file(const std::string& path, const char* content) {
  remove_path(path);
  if (content != nullptr) write_file(path, content);
}

// The exit status is stored as decimal text, e.g. 3 becomes "3".
void set_stub(const std::string& tool, std::string_view out, int exit_status, std::string_view err) {
  write_file((kStubDir / (tool + ".out")).string(), out);
  write_file((kStubDir / (tool + ".rc")).string(), std::to_string(exit_status));
  // An empty error text removes the .err file, so an error set by an earlier call does not linger.
  if (err.empty()) {
    remove_path((kStubDir / (tool + ".err")).string());
  } else {
    write_file((kStubDir / (tool + ".err")).string(), err);
  }
}

// A stub never called has no .calls file; the stream then fails at once and the result is empty.
std::vector<std::string> stub_calls(const std::string& tool) {
  std::vector<std::string> calls;
  std::ifstream in(kStubDir / (tool + ".calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// The directory is removed whole and recreated empty, dropping answers and recorded calls of every
// tool together.
void reset_stubs() {
  remove_path(kStubDir.string());
  fs::create_directories(kStubDir);
}

// Both files are rewritten each time; `extra_config` is appended as is after the two base lines.
void provision_device(std::string_view extra_config) {
  std::string config = "base_url=" + std::string(kTestHost) + "\nregister_path=/vel/api/devices/register\n";
  config += extra_config;
  write_file(kConfigPath, config);
  write_file(kIsoInfoPath, "DE=lum-d-12\nVERSION=12\n");
}

// Mode "re" adds close-on-exec to the pipe. pclose returns the raw wait status, so a command
// exiting with 1 is reported as status 256.
std::string shell(const std::string& command) {
  const std::string line = command + " 2>&1";
  std::FILE* pipe = ::popen(line.c_str(), "re");
  if (pipe == nullptr) throw std::runtime_error("shell: cannot start " + command);
  std::string output;
  char chunk[4096];
  // Reads until end of file, so the call returns only after the command has closed its output.
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
  const int status = ::pclose(pipe);
  if (status != 0) {
    throw std::runtime_error("shell: `" + command + "` ended with status " + std::to_string(status) + ": " + output);
  }
  return output;
}

// mkdtemp replaces the six X characters in place inside `path`, so the string returned is the
// directory actually created.
std::string make_temp_dir(const std::string& prefix) {
  fs::create_directories("/run/testbed/tmp");
  std::string path = "/run/testbed/tmp/" + prefix + ".XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("make_temp_dir: cannot create " + path);
  return path;
}

// The script's permissions are replaced by owner read, write and execute only.
void override_tool(const std::string& tool, std::string_view script) {
  const fs::path directory = "/run/testbed/override";
  write_file((directory / tool).string(), script);
  fs::permissions(directory / tool, fs::perms::owner_all, fs::perm_options::replace);
  const char* path = std::getenv("PATH");
  const std::string current = path == nullptr ? "" : path;
  // The prefix test keeps PATH from growing when several tools are overridden: the directory is
  // added only when it is not already first.
  if (current.rfind(directory.string() + ":", 0) != 0) {
    ::setenv("PATH", (directory.string() + ":" + current).c_str(), 1);
  }
}

// A `build_time` of 0 leaves the build time to rpmbuild; otherwise SOURCE_DATE_EPOCH together with
// the use_source_date_epoch_as_buildtime macro makes it the package's build time.
std::string rpmbuild(const std::string& spec, const std::vector<std::pair<std::string, std::string>>& defines,
                     long build_time) {
  const std::string top = make_temp_dir("rpmbuild");
  std::string command;
  if (build_time != 0) command += "SOURCE_DATE_EPOCH=" + std::to_string(build_time) + " ";
  command += "rpmbuild -bb --define '_topdir " + top + "'";
  if (build_time != 0) command += " --define 'use_source_date_epoch_as_buildtime 1'";
  for (const auto& [name, value] : defines) command += " --define '" + name + " " + value + "'";
  command += " '" + spec + "'";
  shell(command);
  std::vector<std::string> built;
  // Packages land in an architecture subdirectory of RPMS, hence the recursive walk; anything but
  // exactly one .rpm throws.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(top) / "RPMS")) {
    if (entry.is_regular_file() && entry.path().extension() == ".rpm") built.push_back(entry.path().string());
  }
  if (built.size() != 1) throw std::runtime_error("rpmbuild: expected one package from " + spec);
  return built.front();
}

// With `payload_bytes` 0 both the %install commands and the %files list stay empty, giving a
// package with no files; otherwise the one file holds that many zero bytes taken from /dev/zero.
std::string build_rpm(const rpm_recipe& recipe) {
  const std::string spec = make_temp_dir("spec") + "/" + recipe.name + ".spec";
  std::string text = "Name: " + recipe.name + "\nVersion: " + recipe.version + "\nRelease: " + recipe.release +
                     "\nSummary: Test package " + recipe.name + "\nLicense: " + recipe.license +
                     "\nGroup: " + recipe.group + "\nBuildArch: noarch\n\n%description\nA package for tests.\n\n";
  const std::string file = "/usr/share/" + recipe.name + "/payload";
  text += "%install\n";
  if (recipe.payload_bytes > 0) {
    text += "mkdir -p %{buildroot}/usr/share/" + recipe.name + "\nhead -c " + std::to_string(recipe.payload_bytes) +
            " /dev/zero > %{buildroot}" + file + "\n";
  }
  text += "\n%files\n";
  if (recipe.payload_bytes > 0) text += file + "\n";
  write_file(spec, text);
  return rpmbuild(spec, {}, recipe.build_time);
}

// --justdb writes only the database record; --nodeps and --noscripts keep missing dependencies and
// scriptlets from mattering.
void install_rpm_record(const std::string& rpm) { shell("rpm -i --justdb --nodeps --noscripts '" + rpm + "'"); }

// The key gets an empty passphrase with loopback pinentry, so gpg never prompts, and "never" means
// it does not expire.
signing_key::signing_key() : home_(make_temp_dir("gnupg")) {
  fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
  shell("GNUPGHOME=" + home_ +
        " gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Lum Test <lum@school.test>' "
        "rsa2048 sign never");
  const std::string listing = shell("GNUPGHOME=" + home_ + " gpg --batch --with-colons --list-secret-keys");
  // "sec:u:2048:1:<key id>:..." - the fifth field of the key's own line.
  std::istringstream lines(listing);
  // Only the first "sec:" line is read; its fifth colon-separated field is lower-cased into id_,
  // and anything but 16 characters throws.
  for (std::string record; std::getline(lines, record);) {
    if (record.rfind("sec:", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream parts(record);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() < 5) break;
    for (const char c : fields[4]) id_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    break;
  }
  if (id_.size() != 16) throw std::runtime_error("signing_key: no key in " + listing);
}

// A destructor must not throw, so a failure to stop the agent is swallowed.
signing_key::~signing_key() {
  try {
    shell("GNUPGHOME=" + home_ + " gpgconf --kill all");
  } catch (const std::exception&) {
    // Nothing more can be done about an agent that will not stop.
  }
}

// _gpg_path points rpmsign at this key's home; standard input from /dev/null keeps a prompt from
// waiting on the terminal.
void signing_key::sign(const std::string& rpm) const {
  shell("rpmsign --define '__gpg /usr/bin/gpg' --define '_gpg_name Lum Test' --define '_gpg_path " + home_ +
        "' --addsign '" + rpm + "' </dev/null");
}

}  // namespace testing_support
