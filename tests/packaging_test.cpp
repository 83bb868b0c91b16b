#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "local_user.h"
#include "helpers/settings_helper.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::shell;

constexpr const char* kSpec = ZAZ_SOURCE_DIR "/packaging/zaz-aradud-edera.spec";
constexpr const char* kUnit = "/usr/lib/systemd/system/zaz-aradud-edera.service";
constexpr const char* kConf = "/etc/zaz-aradud-edera/zaz-aradud-edera.conf";

std::string build_agent_package(std::vector<std::pair<std::string, std::string>> defines) {
  defines.emplace_back("_sourcedir", ZAZ_SOURCE_DIR "/packaging");
  defines.emplace_back("_agent_binary", ZAZ_AGENT_BINARY);
  return testing_support::rpmbuild(kSpec, defines);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "path -> mode flags" of every file of the package.
std::map<std::string, std::string> package_files(const std::string& rpm) {
  std::map<std::string, std::string> files;
  std::istringstream lines(shell("rpm -qp --qf '[%{FILENAMES}\\t%{FILEMODES:perms} %{FILEFLAGS:fflags}\\n]' " + rpm));
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) files[line.substr(0, tab)] = trimmed(line.substr(tab + 1));
  }
  return files;
}

// Unpacks the payload into a directory of its own (no package database involved).
std::string unpack(const std::string& rpm) {
  const std::string root = testing_support::make_temp_dir("payload");
  shell("cd '" + fs::path(rpm).parent_path().string() + "' && rpm2archive '" + rpm + "' && tar -xzf '" + rpm +
        ".tgz' -C '" + root + "'");
  return root;
}

// The values of the unit file's keys, "section.key" -> values in file order.
std::multimap<std::string, std::string> unit_keys(const std::string& path) {
  std::multimap<std::string, std::string> keys;
  std::istringstream lines(testing_support::read_file(path));
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto equals = line.find('=');
    if (equals != std::string::npos) keys.emplace(section + "." + line.substr(0, equals), line.substr(equals + 1));
  }
  return keys;
}

std::string one(const std::multimap<std::string, std::string>& keys, const std::string& key) {
  const auto [first, last] = keys.equal_range(key);
  if (first == last || std::next(first) != last) return "<not exactly once: " + key + ">";
  return first->second;
}

std::string build_id(const std::string& elf) {
  const std::string notes = shell("readelf -n '" + elf + "'");
  const auto at = notes.find("Build ID: ");
  if (at == std::string::npos) return {};
  return notes.substr(at + 10, notes.find('\n', at) - at - 10);
}

// The files of the package with their modes, the configuration it brings and
// what its scriptlets do, however the agent in it was built.
void expect_agent_package(const std::string& rpm) {
  const auto files = package_files(rpm);
  const struct {
    const char* path;
    const char* mode_and_flags;
  } expected[] = {
      {"/usr/bin/zaz-aradud-edera", "-rwx------"},  // the protocol's credentials are in it
      {kUnit, "-rw-r--r--"},
      {"/etc/zaz-aradud-edera", "drwxr-xr-x"},
      {kConf, "-rw-r--r-- cn"},  // configuration, not replaced by an upgrade
      {"/var/lib/zaz-aradud-edera", "drwx------"},  // results waiting for the server
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    ASSERT_EQ(files.count(e.path), 1u);
    EXPECT_EQ(files.at(e.path), e.mode_and_flags);
  }

  const std::string root = unpack(rpm);
  const auto conf = helpers::os_helper::read_pairs(root + kConf);
  EXPECT_EQ(conf.at("base_url"), "vel.school.test");
  EXPECT_EQ(conf.at("register_path"), "/vel/api/devices/register");
  EXPECT_EQ(conf.at("trel5connect"), "/usr/bin/trel5connect");
  EXPECT_EQ(helpers::settings_helper::log_level_of(conf), LOG_INFO);
  EXPECT_EQ(helpers::settings_helper::jobs_poll_delay_of(conf), 600);
  EXPECT_EQ(testing_support::read_file(root + kUnit),
            testing_support::read_file(ZAZ_SOURCE_DIR "/packaging/zaz-aradud-edera.service"));

  // Installed, the service starts; removed, it stops; upgraded, it restarts:
  // never waiting for it, since the agent may be running the upgrade as a job.
  const struct {
    const char* tag;
    const char* does;
  } scriptlets[] = {
      {"POSTIN", "systemctl enable --now --no-block zaz-aradud-edera.service"},
      {"PREUN", "systemctl --no-reload disable --now --no-block zaz-aradud-edera.service"},
      {"POSTUN", "systemctl try-restart --no-block zaz-aradud-edera.service"},
  };
  for (const auto& s : scriptlets) {
    SCOPED_TRACE(s.tag);
    EXPECT_THAT(shell("rpm -qp --qf '%{" + std::string(s.tag) + "}' " + rpm), HasSubstr(s.does));
  }
}

TEST(Packaging, PackageHoldsAgentUnitAndKeptConfiguration) {
  const std::string rpm = build_agent_package({{"_agent_version", "2.5.0"}, {"_agent_release", "3"}});
  EXPECT_EQ(shell("rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE}' " + rpm), "zaz-aradud-edera 2.5.0 3");
  expect_agent_package(rpm);
  // The very binary it was given.
  EXPECT_EQ(build_id(unpack(rpm) + "/usr/bin/zaz-aradud-edera"), build_id(ZAZ_AGENT_BINARY));
  EXPECT_NE(build_id(ZAZ_AGENT_BINARY), "");
}

// The way the fleet's distribution builds the agent with its own toolchain:
// the source tarball of the committed tree, and "rpmbuild -ta" on it. It
// compiles the agent, so it runs once, in the build without sanitizers.
TEST(Packaging, SourceTarballBuildsTheSourceAndTheBinaryPackage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "compiles the agent: left to the build without sanitizers";
#endif
  const std::string name = std::string("zaz-aradud-edera-") + ZAZ_PROJECT_VERSION;
  const std::string tarball = trimmed(shell(ZAZ_SOURCE_DIR "/scripts/dist " + testing_support::make_temp_dir("dist")));
  ASSERT_EQ(fs::path(tarball).filename(), name + ".tar.gz");
  const std::string listed = shell("tar -tzf '" + tarball + "'");
  EXPECT_THAT(listed, HasSubstr(name + "/packaging/zaz-aradud-edera.spec\n"));
  EXPECT_THAT(listed, HasSubstr(name + "/CMakeLists.txt\n"));

  // Debian's package database does not list Debian's libraries: no dependency checks.
  const std::string top = testing_support::make_temp_dir("rpmbuild");
  shell("rpmbuild -ta --nodeps --define '_topdir " + top + "' '" + tarball + "'");
  std::vector<std::string> binary;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(top) / "RPMS")) {
    const std::string file = entry.path().filename().string();
    // Debug information packages, where the distribution makes them, aside.
    if (file.find("-debug") == std::string::npos && entry.path().extension() == ".rpm") {
      binary.push_back(entry.path().string());
    }
  }
  ASSERT_EQ(binary.size(), 1u);
  const std::string& rpm = binary.front();
  EXPECT_EQ(shell("rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE}' " + rpm),
            std::string("zaz-aradud-edera ") + ZAZ_PROJECT_VERSION + " 1");
  expect_agent_package(rpm);
  EXPECT_EQ(shell(unpack(rpm) + "/usr/bin/zaz-aradud-edera --version"), std::string("zaz-aradud-edera ") +
                                                                           ZAZ_PROJECT_VERSION + "\n");

  // The source package it names ("RPM: …" in the agent's log) was written, and holds the tarball.
  const std::string source_rpm = shell("rpm -qp --qf '%{SOURCERPM}' " + rpm);
  EXPECT_EQ(source_rpm, name + "-1.src.rpm");
  const fs::path source_package = fs::path(top) / "SRPMS" / source_rpm;
  ASSERT_TRUE(fs::is_regular_file(source_package)) << source_package;
  EXPECT_THAT(shell("rpm -qpl '" + source_package.string() + "'"), HasSubstr(name + ".tar.gz\n"));
}

TEST(Packaging, PackageCarriesTheProjectsVersionAndTheNotifyLibrary) {
  // No version given: the package asks the built binary, whose version is the project's.
  const std::string rpm = build_agent_package({});
  EXPECT_EQ(shell("rpm -qp --qf '%{VERSION}' " + rpm), ZAZ_PROJECT_VERSION);
  EXPECT_EQ(shell(std::string(ZAZ_AGENT_BINARY) + " --version"), std::string("zaz-aradud-edera ") + ZAZ_PROJECT_VERSION + "\n");
  // Stated in packaging/zaz-aradud-edera.spec, not only found by the dependency generator.
  const std::string stated = shell("rpmspec -q --requires --define '_sourcedir " ZAZ_SOURCE_DIR "/packaging' "
                                   "--define '_agent_binary " ZAZ_AGENT_BINARY "' " + std::string(kSpec));
  EXPECT_THAT(stated, HasSubstr("\nlibsystemd.so.0()(64bit)\n"));
  EXPECT_THAT(shell("rpm -qp --requires " + rpm), HasSubstr("\nlibsystemd.so.0()(64bit)\n"));
}

// However the agent is installed, a local user can neither read nor run its
// binary (the protocol's credentials are in it), nor look at the results
// waiting for the server; the configuration and the unit stay readable.
TEST(Packaging, InstalledFilesHaveTheirModesHoweverInstalled) {
  const struct {
    const char* label;
    std::function<std::string()> install;  // the root it installed into
  } ways[] = {
      {"the package", [] { return unpack(build_agent_package({})); }},
      {"cmake --install", [] {
         const std::string root = testing_support::make_temp_dir("destdir");
         shell("DESTDIR='" + root + "' cmake --install '" ZAZ_BINARY_DIR "' >/dev/null");
         return root;
       }},
  };
  const struct {
    const char* path;
    mode_t mode;
    int user_reads;  // what a user gets opening it for reading
  } expected[] = {
      {"/usr/bin/zaz-aradud-edera", 0700, EACCES},
      {kUnit, 0644, 0},
      {kConf, 0644, 0},
      {"/var/lib/zaz-aradud-edera", 0700, EACCES},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.label);
    const std::string root = way.install();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // as / is
    for (const auto& e : expected) {
      SCOPED_TRACE(e.path);
      const std::string path = root + e.path;
      struct stat facts {};
      ASSERT_EQ(::stat(path.c_str(), &facts), 0);
      EXPECT_EQ(facts.st_mode & 07777, e.mode);
      EXPECT_EQ(facts.st_uid, 0u);
      EXPECT_EQ(testing_support::as_local_user([&path] {
                  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd < 0) return errno;
                  ::close(fd);
                  return 0;
                }),
                e.user_reads);
    }
    const std::string binary = root + "/usr/bin/zaz-aradud-edera";
    EXPECT_EQ(testing_support::as_local_user([&binary] { return ::access(binary.c_str(), X_OK) == 0 ? 0 : errno; }),
              EACCES);
  }
}

TEST(Packaging, ServiceLetsARunningJobFinish) {
  const std::string root = unpack(build_agent_package({}));
  const auto keys = unit_keys(root + kUnit);
  // Ready and status through sd_notify, from the agent's own process only.
  EXPECT_EQ(one(keys, "Service.Type"), "notify");
  EXPECT_EQ(one(keys, "Service.NotifyAccess"), "main");
  // It reports ready after the network came up, which may take any time.
  EXPECT_EQ(one(keys, "Service.TimeoutStartSec"), "infinity");
  EXPECT_EQ(one(keys, "Service.ExecStart"), "/usr/bin/zaz-aradud-edera");
  EXPECT_EQ(one(keys, "Service.Restart"), "on-failure");
  EXPECT_THAT(one(keys, "Unit.After"), HasSubstr("network-online.target"));
  EXPECT_THAT(one(keys, "Unit.Wants"), HasSubstr("network-online.target"));
  // SIGINT to the agent alone; the job it runs is not signalled.
  EXPECT_EQ(one(keys, "Service.KillSignal"), "SIGINT");
  EXPECT_EQ(one(keys, "Service.KillMode"), "mixed");
  // Nothing it makes is writable by others; its lock's directory is root's
  // alone, and kept between starts.
  EXPECT_EQ(one(keys, "Service.UMask"), "0022");
  EXPECT_EQ(one(keys, "Service.RuntimeDirectory"), "zaz-aradud-edera");
  EXPECT_EQ(one(keys, "Service.RuntimeDirectoryMode"), "0700");
  EXPECT_EQ(one(keys, "Service.RuntimeDirectoryPreserve"), "yes");
  // The agent leaves with the signal number as its status after a stop.
  EXPECT_EQ(one(keys, "Service.SuccessExitStatus"), "2");
  // A job may run 3 hours; the stop must outlast it.
  const std::string span = shell("systemd-analyze timespan '" + one(keys, "Service.TimeoutStopSec") + "'");
  const auto micro = span.find("μs: ");
  ASSERT_NE(micro, std::string::npos) << span;
  const long long microseconds = std::stoll(span.substr(micro + std::string("μs: ").size()));
  EXPECT_GT(microseconds, 3LL * 3600 * 1000000);
  EXPECT_LE(microseconds, 4LL * 3600 * 1000000);

  // systemd's own reading of the unit finds nothing to complain about. It wants
  // the program in place: /usr/bin gets a throwaway layer, which only the test
  // bed's private mount namespace may receive.
  const char* inside = std::getenv("ZAZ_TESTBED_INSIDE");
  ASSERT_TRUE(inside != nullptr && std::string(inside) == "1") << "run inside tests/testbed/testbed";
  const std::string layer = testing_support::make_temp_dir("usr-bin");
  shell("mount -t tmpfs usr-bin " + layer + " && mkdir " + layer + "/upper " + layer + "/work && mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" +
        layer + "/upper,workdir=" + layer + "/work /usr/bin");
  fs::copy_file(root + "/usr/bin/zaz-aradud-edera", "/usr/bin/zaz-aradud-edera");
  EXPECT_EQ(shell("systemd-analyze verify --man=no '" + root + kUnit + "'"), "");
}

}  // namespace
