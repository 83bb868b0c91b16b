/*
 * Tests environment_service's state files: atomic replacement with chosen modes, reading back, the
 * identity and binding files, removal and change times, plus the network activity check through
 * nmcli. StateFiles builds the service from state_paths of a temporary root and a fixed clock, so
 * named files land in root/etc/zaz-aradud-edera and "now" is a known second. set_value_to_file
 * takes a file_mode. An agent_private file ends up 0600 and owned by root, while a keep_existing
 * file keeps an existing file's mode and owner and is created 0644.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "fixed_clock.h"
#include "fixtures.h"
#include "services/environment_service.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using services::environment_service;
using testing_support::captured_log;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::write_file;
constexpr helpers::file_mode kPrivate = helpers::file_mode::agent_private;
constexpr helpers::file_mode kKept = helpers::file_mode::keep_existing;

// The state files' logic, under a root of their own.
class StateFiles : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    captured_log().clear();
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }

  // Root handed to state_paths. dir, the named files' directory beneath it, is created in SetUp
  // because the service never creates a missing directory.
  const std::string root = testing_support::make_temp_dir("state");
  const std::string dir = root + "/etc/zaz-aradud-edera";
  // Second returned as "now" when a file has no change time to report.
  testing_support::fixed_clock clock{1800000000};
  // Names in a directory other than the given ones: leftovers of a replace.
  static std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    // Lists every entry, hidden temporary copies included.
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    return names;
  }
  // Declared after root, dir and clock, because members are initialised in declaration order and
  // env needs them.
  environment_service env{services::state_paths(root), clock};
};

// The stored bytes are the value up to its first NUL, with no newline added; an empty value leaves
// an empty file.
TEST_F(StateFiles, WritesValueExactlyUpToFirstNul) {
  const struct {
    const char* label;
    std::string value;
    std::string stored;
  } cases[] = {
      {"plain", "8c5f0c1e-4b7a-4f3e-9d2a-1b2c3d4e5f60", "8c5f0c1e-4b7a-4f3e-9d2a-1b2c3d4e5f60"},
      {"no newline added", "a\nb", "a\nb"},
      {"embedded NUL", std::string("abc\0def", 7), "abc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(env.set_value_to_file(at("registration"), c.value, kPrivate));
    EXPECT_EQ(read_file(at("registration")), c.stored);
  }
  // Four replacements leave no temporary file behind.
  EXPECT_THAT(entries(dir), testing::ElementsAre("registration"));
}

TEST_F(StateFiles, MissingDirectoryGivesFalseAndCreatesNothing) {
  // The directory is not created, and the failure is not logged.
  EXPECT_FALSE(env.set_value_to_file("/etc/no-such-dir/file", "x", kPrivate));
  EXPECT_FALSE(file_exists("/etc/no-such-dir"));
  EXPECT_TRUE(captured_log().records().empty());
}

// The modes of files written for other software are theirs: kept on replace.
TEST_F(StateFiles, ReplaceOfAFileForOtherSoftwareKeepsPermissionBitsAndOwner) {
  const std::string path = at("school_info");
  write_file(path, "0");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Giving the file an arbitrary owner needs root, which these tests run as.
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  ASSERT_TRUE(env.set_value_to_file(path, "1", kKept));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(read_file(path), "1");
}

// The agent's own state is root's alone, however it was found.
TEST_F(StateFiles, ReplaceOfAStateFileMakesItRootsAlone) {
  const std::string path = at("binding");
  write_file(path, "0");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  // The binding file follows agent_private rules, so a 0666 file of another owner becomes 0600 and
  // owned by root.
  ASSERT_TRUE(env.set_device_binding(1));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(read_file(path), "1");
}

// A new file's mode is the caller's choice, whatever the process's umask.
TEST_F(StateFiles, NewFileGetsTheModeOfItsKindUnderAnyUmask) {
  // The mode does not depend on umask: umask 077 would otherwise turn 0644 into 0600.
  const struct {
    const char* label;
    helpers::file_mode mode;
    mode_t umask_value;
    mode_t created;
  } cases[] = {
      {"state file, umask 022", kPrivate, 022, 0600},
      {"state file, umask 0", kPrivate, 0, 0600},
      {"for other software, umask 022", kKept, 022, 0644},
      {"for other software, umask 0", kKept, 0, 0644},
      {"for other software, umask 077", kKept, 077, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::remove_path(at("new"));
    // umask is process-wide, so it is restored before the ASSERT, which returns early on failure.
    const mode_t previous = umask(c.umask_value);
    const bool written = env.set_value_to_file(at("new"), "0A:BC:00:11:22:33", c.mode);
    umask(previous);
    ASSERT_TRUE(written);
    struct stat created {};
    ASSERT_EQ(stat(at("new").c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 07777, c.created);
  }
}

// A 64 KiB tmpfs cannot hold the 1 MiB value. The write fails, the old content survives and no
// temporary file remains.
TEST_F(StateFiles, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  const std::string directory = "/run/tiny";
  fs::create_directories(directory);
  ASSERT_EQ(mount("tiny", directory.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string path = directory + "/registration";
  write_file(path, "old-identifier");
  EXPECT_FALSE(env.set_value_to_file(path, std::string(1 << 20, 'x'), kPrivate));
  EXPECT_EQ(read_file(path), "old-identifier");
  EXPECT_THAT(entries(directory), testing::ElementsAre("registration"));
  umount(directory.c_str());
}

// A writer killed at any moment leaves the old or the new value whole, and the
// next write clears what it left behind. Temporary copies of a file readable
// by root alone are never readable by others.
TEST_F(StateFiles, WriterKilledAtAnyMomentLeavesAWholeValueAndNoLeftovers) {
  const std::string path = at("registration");
  // A 4 KiB and a 1 MiB value; kills are more likely to land mid-write on the larger one.
  for (const std::size_t size : {std::size_t{4} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string first(size, 'a');
    const std::string second(size, 'b');
    write_file(path, first);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // Each trial kills the writer after a random 0 to 3999 µs.
    std::mt19937 random(std::random_device{}());
    for (int trial = 0; trial < 120; ++trial) {
      const pid_t writer = fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        // The child alternates the two values forever until killed and never returns to the test
        // framework.
        for (int i = 0;; ++i) (void)environment_service().set_value_to_file(path, i % 2 ? first : second, kPrivate);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
      const std::string content = read_file(path);
      // A torn write would show as a mix or a prefix of the two values.
      ASSERT_TRUE(content == first || content == second) << "torn at trial " << trial;
      // Every entry, including a leftover temporary copy, must have no group or other permission
      // bits.
      for (const auto& name : entries(dir)) {
        struct stat left {};
        ASSERT_EQ(stat((at(name)).c_str(), &left), 0);
        EXPECT_EQ(left.st_mode & 077, 0u) << name;
      }
    }
    // The next write removes what killed writers left behind.
    ASSERT_TRUE(env.set_value_to_file(path, "final", kPrivate));
    EXPECT_THAT(entries(dir), testing::ElementsAre("registration"));
  }
}

// Writing through a symbolic link updates the target and leaves the link in place.
TEST_F(StateFiles, WritingThroughSymbolicLinkKeepsTheLink) {
  write_file(at("real-profile"), "old");
  fs::create_symlink("real-profile", at("linked"));
  ASSERT_TRUE(env.set_value_to_file(at("linked"), "new", kPrivate));
  EXPECT_TRUE(fs::is_symlink(at("linked")));
  EXPECT_EQ(read_file(at("real-profile")), "new");
}

// read_file drops every CR and LF and keeps all other bytes; read_all_file returns the bytes
// unchanged. A missing file or a directory gives "" for both, without logging.
TEST_F(StateFiles, ReadersRemoveLineBreaksOrKeepBytes) {
  const struct {
    const char* label;
    std::string content;
    std::string read;
    std::string read_all;
  } cases[] = {
      {"CR LF after value", "id-1\r\n", "id-1", "id-1\r\n"},
      {"lines joined", "line one\nline two\n", "line oneline two", "line one\nline two\n"},
      {"spaces and tabs stay", " a\tb ", " a\tb ", " a\tb "},
      {"NUL bytes stay", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(at("profile"), c.content);
    EXPECT_EQ(env.read_file(at("profile").c_str()), c.read);
    EXPECT_EQ(env.read_all_file(at("profile").c_str()), c.read_all);
  }
  EXPECT_EQ(env.read_file(at("missing").c_str()), "");
  EXPECT_EQ(env.read_all_file(dir.c_str()), "");
  EXPECT_TRUE(captured_log().records().empty());
}

// The device id comes from registration with CR LF dropped. The registration MAC keeps its
// newline, the profile's lines are joined, and the binding is written as a decimal integer.
TEST_F(StateFiles, NamedStateFiles) {
  write_file(at("registration"), "id-7\r\n");
  write_file(at("mac"), "0A:BC:00:11:22:33\n");
  write_file(at("profile"), "school\nlab\n");
  EXPECT_EQ(env.get_device_id(), "id-7");
  EXPECT_EQ(env.get_registration_mac(), "0A:BC:00:11:22:33\n");
  EXPECT_EQ(env.get_profile(), "schoollab");
  ASSERT_TRUE(env.set_device_id("id-8"));
  EXPECT_EQ(read_file(at("registration")), "id-8");
  ASSERT_TRUE(env.set_device_binding(-12));
  EXPECT_EQ(read_file(at("binding")), "-12");
}

// The content is parsed as an integer, skipping leading blanks and ignoring trailing text; only
// the value 1 means bound. Empty content, like a missing file, is false and logs nothing.
TEST_F(StateFiles, BindingIsTrueOnlyForTheNumberOne) {
  const struct {
    const char* content;
    bool bound;
  } cases[] = {{"1", true}, {" 1", true}, {"1\n", true}, {"01", true}, {"1 school", true},
               {"0", false}, {"2", false}, {"", false}, {"-1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(at("binding"), c.content);
    EXPECT_EQ(env.get_device_binding(), c.bound);
  }
  EXPECT_TRUE(captured_log().records().empty());
  testing_support::remove_path(at("binding"));
  EXPECT_FALSE(env.get_device_binding());
}

// A word and a number beyond int range both fail to parse. The result is false, with one error
// record carrying the exception message, which the test expects to be stoi.
TEST_F(StateFiles, UnparsableBindingIsFalseWithError) {
  const struct {
    const char* content;
    const char* error;
  } cases[] = {{"yes", "stoi"}, {"99999999999", "stoi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    captured_log().clear();
    write_file(at("binding"), c.content);
    EXPECT_FALSE(env.get_device_binding());
    EXPECT_THAT(captured_log().records(),
                testing::ElementsAre(testing_support::log_record{
                    LOG_ERR, std::string("[environment_service]: Ошибка при получении привязки. Ошибка: ") + c.error}));
  }
}

// remove_registration deletes both the registration and binding files and returns 0. A missing
// file also gives 0 without a log. A directory gives -1 and a warning with errno 21 (EISDIR).
TEST_F(StateFiles, RemoveFile) {
  write_file(at("registration"), "id");
  write_file(at("binding"), "1");
  EXPECT_EQ(env.remove_registration(), 0);
  EXPECT_FALSE(file_exists(at("registration")));
  EXPECT_FALSE(file_exists(at("binding")));
  EXPECT_EQ(env.remove_file(at("never-was")), 0);
  EXPECT_TRUE(captured_log().records().empty());

  fs::create_directories(at("a-directory"));
  EXPECT_EQ(env.remove_file(at("a-directory")), -1);
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              testing::ElementsAre("[environment_service]: При попытке удалить файл [" + at("a-directory") +
                                   "] произошла ошибка. Код [21]. Сообщение [Is a directory]"));
}

// The change time is the file's modification time in seconds; a missing file gives the clock's
// now.
TEST_F(StateFiles, LastChangeDateOfFileOrNow) {
  write_file(at("stamp"), "x");
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("stamp").c_str(), times, 0), 0);
  EXPECT_EQ(env.get_last_file_changed_date(at("stamp")), 1700000000);

  EXPECT_EQ(env.get_last_file_changed_date(at("none")), clock.at);
}

// The check returns 0 when nmcli lists any active device, even lo, and 431 for empty output with
// status 0. Otherwise it returns the raw wait status (exit code × 256). Every call uses the same
// arguments.
TEST(NetworkActivity, FollowsConnectionManagerAnswer) {
  const struct {
    const char* label;
    const char* output;
    int exit_status;
    int result;
  } cases[] = {
      {"loopback listed", "lo\n", 0, 0},
      {"wired listed", "eth0\nwlan0\n", 0, 0},
      {"nothing listed", "", 0, 431},
      {"manager fails", "Error: NetworkManager is not running.\n", 8, 8 * 256},
      {"manager missing", "", 127, 127 * 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::set_stub("nmcli", c.output, c.exit_status);
    EXPECT_EQ(environment_service().is_network_interface_active(), c.result);
  }
  EXPECT_THAT(testing_support::stub_calls("nmcli"),
              testing::Each(testing::Eq("-g DEVICE connection show --active")));
}

}  // namespace
