// A student with a shell on the device (uid 65534, no groups) against the real
// agent: they can neither keep it from starting, nor read what it keeps for
// itself, nor steer where it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "agent_process.h"
#include "dev_server_fixture.h"
#include "helpers/instance_lock.h"
#include "local_user.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::agent_process;
using testing_support::as_local_user;
using testing_support::captured_log;
using testing_support::kLocalUser;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kOldLock = "/run/zaz-aradud-edera.lock";
constexpr const char* kLockDirectory = "/run/zaz-aradud-edera";
constexpr const char* kLock = "/run/zaz-aradud-edera/instance.lock";
constexpr const char* kUuid = "7d9f1c2e-5a4b-4c3d-8e2f-a1b2c3d4e5f6";
constexpr const char* kLocated = "[location_service]: Информация о расположении успешно записана";
constexpr const char* kLocation = R"({"schoolId":1234,"school":"ГБОУ Школа № 1234","deviceSubnet":"10.12.34.0/24"})";

struct stat facts_of(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts;
}

// What the user gets opening `path` for reading: 0 or the errno.
int user_opens(const std::string& path) {
  return as_local_user([&path] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

// The user's hold on the earlier version's lock file: open for reading, and a
// shared lock on it when `lock` (all a user could do to the earlier version).
std::function<int()> user_holds_old_lock(bool lock) {
  return [lock] {
    const int fd = ::open(kOldLock, O_RDONLY);  // kept open until the process ends
    if (fd < 0) return errno;
    flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    return !lock || ::fcntl(fd, F_SETLK, &shared) == 0 ? 0 : errno;
  };
}

class LocalUser : public testing_support::server_test {
 protected:
  std::string extra_config() const override { return "jobs_poll_delay=2\n"; }

  void SetUp() override {
    server_test::SetUp();
    testing_support::remove_path("/etc/zaz-aradud-edera/registration");
    testing_support::remove_path("/var/lum-all");
    write_file("/etc/sysconfig/syslog-ng", "SYSLOG_NG_OPTIONS=\"-F\"\nSYSLOG_NG_SERVER=10.0.0.1\n");
    server.set_device_uuid(kUuid);
    server.answer("GET", "/vel/location", {{.body = kLocation}});
  }

  static int stopped(agent_process& agent) {
    agent.interrupt();
    const auto status = agent.wait(15s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

// Whatever a user did to the lock of an earlier version, or to a lock left
// open to them, the agent starts, its lock is root's alone, and a second copy
// started by root is still refused.
TEST_F(LocalUser, CannotHoldTheAgentsLock) {
  const struct {
    const char* label;
    std::function<void()> left;             // by an earlier version or by hand, as root
    std::function<int()> user_holds;        // kept while the agent starts
  } cases[] = {
      {"a user holds a shared lock on the earlier version's lock file",
       [] { write_file(kOldLock, "812\n"); }, user_holds_old_lock(true)},
      {"an upgrade: a user opened the earlier version's lock file before the new version started",
       [] { write_file(kOldLock, "812\n"); }, user_holds_old_lock(false)},
      {"the lock's directory and file were left open to all, and a user locked the file",
       [] {
         fs::create_directories(kLockDirectory);
         ::chmod(kLockDirectory, 0755);
         write_file(kLock, "1\n");
         ::chmod(kLock, 0644);
       },
       [] {
         const int fd = ::open(kLock, O_RDONLY);
         if (fd < 0) return errno;
         flock shared{};
         shared.l_type = F_RDLCK;
         shared.l_whence = SEEK_SET;
         return ::fcntl(fd, F_OFD_SETLK, &shared) == 0 ? 0 : errno;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::remove_path(kOldLock);
    testing_support::remove_path(kLockDirectory);
    captured_log().clear();
    c.left();
    const bool old_file = fs::exists(kOldLock);
    if (old_file) {
      ASSERT_EQ(::chmod(kOldLock, 0644), 0);
    }
    const testing_support::local_user_process student(c.user_holds);
    ASSERT_EQ(student.held(), 0);

    agent_process agent;
    ASSERT_TRUE(captured_log().wait_for("===Настройки===", 30s));
    EXPECT_EQ(helpers::instance_lock().holder(), agent.pid());
    EXPECT_EQ(facts_of(kLockDirectory).st_mode & 07777, 0700u);
    EXPECT_EQ(facts_of(kLock).st_mode & 07777, 0600u);
    EXPECT_EQ(facts_of(kLock).st_uid, 0u);
    EXPECT_EQ(user_opens(kLock), EACCES);
    EXPECT_EQ(user_opens(kLockDirectory), EACCES);

    const auto second = testing_support::run_to_end({ZAZ_AGENT_BINARY}, 30s);
    const std::string refused =
        "Агент уже работает (PID " + std::to_string(agent.pid()) + "): второй экземпляр не запускается";
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_EQ(second.err, refused + "\n");
    EXPECT_TRUE(captured_log().contains(LOG_ERR, refused));
    if (old_file) {
      EXPECT_EQ(read_file(kOldLock), "812\n") << "neither used nor written";
      EXPECT_EQ(facts_of(kOldLock).st_mode & 07777, 0644u);
    }
    EXPECT_EQ(stopped(agent), 2);
  }
}

// The location answer goes to /var/lum-all/school_info, which other software
// reads. A link there is followed only when root alone controls it.
TEST_F(LocalUser, CannotSteerTheAgentsWritesWithALink) {
  const std::string secret = "/etc/root-secret";
  const std::string path = "/var/lum-all/school_info";
  const struct {
    const char* label;
    mode_t directory_mode;
    bool users_link;
    bool followed;
  } cases[] = {
      {"a user's link in a directory other software left writable by all", 0777, true, false},
      {"root's link in a directory writable by all (a user could have swapped it)", 0777, false, false},
      {"an administrator's link in a directory only root writes", 0755, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear();
    captured_log().clear();
    write_file(secret, "root's own\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    testing_support::remove_path("/var/lum-all");
    fs::create_directories("/var/lum-all");
    ASSERT_EQ(::chmod("/var/lum-all", c.directory_mode), 0);
    if (c.users_link) {
      ASSERT_EQ(as_local_user([&] { return ::symlink(secret.c_str(), path.c_str()) == 0 ? 0 : errno; }), 0);
      ASSERT_EQ(facts_of(path).st_uid, kLocalUser);
    } else {
      fs::create_symlink(secret, path);
    }

    agent_process agent;
    ASSERT_TRUE(captured_log().wait_for(kLocated, 30s));
    EXPECT_EQ(stopped(agent), 2);
    const std::string answer = kLocation;
    if (c.followed) {
      EXPECT_TRUE(fs::is_symlink(path));
      EXPECT_EQ(read_file(secret), answer);
      EXPECT_EQ(facts_of(secret).st_mode & 07777, 0600u) << "the administrator's file keeps its mode";
    } else {
      EXPECT_EQ(read_file(secret), "root's own\n");
      EXPECT_FALSE(fs::is_symlink(path));
      EXPECT_EQ(read_file(path), answer);
      EXPECT_EQ(facts_of(path).st_mode & 07777, 0644u);
      EXPECT_EQ(facts_of(path).st_uid, 0u);
      EXPECT_TRUE(captured_log().contains(
          LOG_WARNING, "[file_operations]: Символическая ссылка [" + path +
                           "] заменена файлом: её мог оставить не root (ссылка или её каталог не принадлежат root "
                           "либо каталог доступен на запись другим), по ней агент не пишет"));
    }
  }
}

// Started by hand with umask 0000, the agent still makes its state files
// root's alone, and narrows those an earlier version left readable.
TEST_F(LocalUser, CannotReadOrRewriteTheStateFilesWhateverTheUmask) {
  write_file("/etc/luminv.md5", "1234");  // left by an earlier version
  ASSERT_EQ(::chmod("/etc/luminv.md5", 0644), 0);
  const mode_t previous = ::umask(0);
  std::optional<agent_process> agent;
  agent.emplace();
  ::umask(previous);
  ASSERT_TRUE(captured_log().wait_for_prefix("[registration_service]: Регистрационный mac адрес [", 30s));
  ASSERT_TRUE(captured_log().wait_for("[binding_service]: Устройство успешно привязано к школе", 30s));
  ASSERT_TRUE(captured_log().wait_for_prefix("[device_activity_service]: Ифнормация об активности", 30s));
  ASSERT_TRUE(captured_log().wait_for(kLocated, 30s));
  EXPECT_EQ(stopped(*agent), 2);

  for (const char* file : {"/etc/zaz-aradud-edera/registration", "/etc/zaz-aradud-edera/mac",
                           "/etc/zaz-aradud-edera/binding", "/etc/device_activity.hash", "/etc/luminv.md5"}) {
    SCOPED_TRACE(file);
    const struct stat facts = facts_of(file);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    EXPECT_EQ(facts.st_uid, 0u);
    EXPECT_EQ(user_opens(file), EACCES);
    EXPECT_EQ(as_local_user([file] { return ::open(file, O_WRONLY) < 0 ? errno : 0; }), EACCES);
  }
  EXPECT_EQ(read_file("/etc/zaz-aradud-edera/registration"), kUuid);
  EXPECT_TRUE(captured_log().contains(LOG_WARNING, "[environment_service]: Файл [/etc/luminv.md5] был доступен не "
                                                   "только root (права 0644, владелец 0): теперь права 0600, "
                                                   "владелец root"));
  // What other software reads stays readable, and nothing the agent made is
  // writable by others.
  EXPECT_EQ(facts_of("/var/lum-all/school_info").st_mode & 07777, 0644u);
  EXPECT_EQ(user_opens("/var/lum-all/school_info"), 0);
  EXPECT_EQ(facts_of("/var/lum-all").st_mode & 07777, 0775u);
  EXPECT_EQ(facts_of(kLockDirectory).st_mode & 07777, 0700u);
}

}  // namespace
