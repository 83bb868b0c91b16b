// The agent's one atomic file replacement: where it writes, with which mode,
// and what it answers when the disk refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "fixtures.h"
#include "helpers/file_operations.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using helpers::file_mode;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::captured_log;
using testing_support::read_file;
using testing_support::write_file;

constexpr uid_t kUser = 65534;
constexpr helpers::replace_options kPrivate{.mode = file_mode::agent_private};
constexpr helpers::replace_options kKept{.mode = file_mode::keep_existing};

std::string link_warning(const std::string& path) {
  return "[file_operations]: Символическая ссылка [" + path +
         "] заменена файлом: её мог оставить не root (ссылка или её каталог не принадлежат root либо каталог доступен "
         "на запись другим), по ней агент не пишет";
}

std::vector<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return {names.begin(), names.end()};
}

mode_t mode_of(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

// A directory of the given mode and owner, made exactly so.
std::string directory(const std::string& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  return path;
}

class FileReplace : public testing::Test {
 protected:
  void SetUp() override { captured_log().clear(); }

  const std::string root = testing_support::make_temp_dir("replace");
  helpers::file_operations& files = helpers::real_file_operations();
};

// A link at the replaced path is followed only when root alone can have made
// it and can change it; any other is replaced by the file, and said so.
TEST_F(FileReplace, FollowsOnlyALinkRootAloneControls) {
  const struct {
    const char* label;
    mode_t directory_mode;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"root's link in a directory only root writes", 0755, 0, 0, true},
      {"a directory everyone writes", 0777, 0, 0, false},
      {"a sticky directory everyone writes", 01777, 0, 0, false},
      {"a directory its group writes", 0775, 0, 0, false},
      {"a user's directory", 0755, kUser, 0, false},
      {"a user's link in a directory only root writes", 0755, 0, kUser, false},
  };
  const std::string secret = directory(root + "/etc", 0755) + "/shadow";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    write_file(secret, "root's own");
    ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
    const std::string place = directory(root + "/place" + std::to_string(++round), c.directory_mode, c.directory_owner);
    const std::string path = place + "/school_info";
    fs::create_symlink(secret, path);
    ASSERT_EQ(::lchown(path.c_str(), c.link_owner, c.link_owner), 0);

    ASSERT_TRUE(files.replace(path, "location", kKept).ok());
    captured_log().settle();
    if (c.followed) {
      EXPECT_TRUE(fs::is_symlink(path));
      EXPECT_EQ(read_file(secret), "location");
      EXPECT_EQ(mode_of(secret), 0640u);
      EXPECT_THAT(captured_log().records(), IsEmpty());
    } else {
      EXPECT_FALSE(fs::is_symlink(path));
      EXPECT_EQ(read_file(path), "location");
      EXPECT_EQ(mode_of(path), 0644u) << "a new file, not the mode of what the link pointed at";
      EXPECT_EQ(read_file(secret), "root's own");
      EXPECT_THAT(captured_log().texts(LOG_WARNING), ElementsAre(link_warning(path)));
    }
    EXPECT_THAT(names_in(place), ElementsAre("school_info")) << "no temporary file left";
  }
}

// Links after links: each one is judged where it lies.
TEST_F(FileReplace, EachLinkOfAChainIsJudgedWhereItLies) {
  const std::string trusted = directory(root + "/trusted", 0755);
  const std::string open = directory(root + "/open", 0777);
  write_file(trusted + "/target", "old");
  fs::create_symlink("middle", trusted + "/first");  // relative to its directory
  fs::create_symlink(trusted + "/target", trusted + "/middle");
  ASSERT_TRUE(files.replace(trusted + "/first", "through two", kPrivate).ok());
  EXPECT_EQ(read_file(trusted + "/target"), "through two");
  EXPECT_TRUE(fs::is_symlink(trusted + "/first"));
  EXPECT_TRUE(fs::is_symlink(trusted + "/middle"));

  // Root's link to a link in a directory everyone writes: the second gives way.
  fs::create_symlink(trusted + "/target", open + "/planted");
  fs::create_symlink(open + "/planted", trusted + "/to-open");
  ASSERT_TRUE(files.replace(trusted + "/to-open", "stopped", kPrivate).ok());
  EXPECT_EQ(read_file(trusted + "/target"), "through two");
  EXPECT_FALSE(fs::is_symlink(open + "/planted"));
  EXPECT_EQ(read_file(open + "/planted"), "stopped");
  EXPECT_TRUE(fs::is_symlink(trusted + "/to-open"));
  captured_log().settle();
  EXPECT_THAT(captured_log().texts(LOG_WARNING), ElementsAre(link_warning(open + "/planted")));

  // A loop ends.
  fs::create_symlink("loop-b", trusted + "/loop-a");
  fs::create_symlink("loop-a", trusted + "/loop-b");
  EXPECT_EQ(files.replace(trusted + "/loop-a", "x", kPrivate).error, ELOOP);
}

// A private file is root's 0600 whatever was there; a file for other software
// keeps what it had.
TEST_F(FileReplace, ModeAndOwnerAreTheCallersChoice) {
  const struct {
    const char* label;
    helpers::replace_options options;
    bool existed;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"private, found loose and a user's", kPrivate, true, 0600, 0},
      {"private, new", kPrivate, false, 0600, 0},
      {"for other software, found", kKept, true, 0640, kUser},
      {"for other software, new", kKept, false, 0644, 0},
  };
  const std::string path = root + "/file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::remove_path(path);
    if (c.existed) {
      write_file(path, "old");
      ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.options.mode == file_mode::agent_private ? 0666 : 0640), 0);
    }
    const mode_t previous = ::umask(0);  // the process's umask plays no part
    const helpers::io_result result = files.replace(path, "new", c.options);
    ::umask(previous);
    ASSERT_TRUE(result.ok());
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, c.mode);
    EXPECT_EQ(facts.st_uid, c.owner);
    EXPECT_EQ(read_file(path), "new");
  }
}

// Records the temporary files present at every change.
class watching_files final : public helpers::file_operations {
 public:
  explicit watching_files(std::string directory) : directory_(std::move(directory)) {}
  std::set<std::string> seen;

 protected:
  int before_change(const helpers::file_change& /*change*/) override {
    for (const auto& name : names_in(directory_)) {
      if (name.starts_with(".file.tmp")) seen.insert(name);
    }
    return 0;
  }

 private:
  std::string directory_;
};

// Temporary names are random: nothing can be planted under them beforehand.
// What an interrupted replacement left is removed by the next one, unless the
// caller clears its directory itself.
TEST_F(FileReplace, TemporaryNamesAreRandomAndLeftoversAreRemoved) {
  const std::string place = directory(root + "/names", 0777);
  write_file(root + "/secret", "root's own");
  fs::create_symlink(root + "/secret", place + "/.file.tmp");  // the name an earlier version used
  write_file(place + "/.file.tmp123456", "left by a crash");
  write_file(place + "/.other.tmp1", "another file's");

  watching_files watched(place);
  ASSERT_TRUE(watched.replace(place + "/file", "one", kPrivate).ok());
  EXPECT_THAT(names_in(place), ElementsAre(".other.tmp1", "file"));
  ASSERT_TRUE(watched.replace(place + "/file", "two", kPrivate).ok());
  EXPECT_EQ(read_file(root + "/secret"), "root's own");
  std::set<std::string> drawn;
  for (const auto& name : watched.seen) {
    if (name != ".file.tmp" && name != ".file.tmp123456") drawn.insert(name);
  }
  ASSERT_EQ(drawn.size(), 2u) << "one name per replacement, never the same";
  for (const auto& name : drawn) EXPECT_THAT(name, testing::MatchesRegex("\\.file\\.tmp[0-9a-f]{16}"));

  write_file(place + "/.file.tmp1", "left by a crash");
  ASSERT_TRUE(files.replace(place + "/file", "three", {.mode = file_mode::agent_private,
                                                       .remove_stale_temporaries = false}).ok());
  EXPECT_THAT(names_in(place), ElementsAre(".file.tmp1", ".other.tmp1", "file"));
}

// Refuses every change from the `from`-th on (counting from 0), with EIO.
class refusing_files final : public helpers::file_operations {
 public:
  explicit refusing_files(long from) : from_(from) {}
  long made = 0;

 protected:
  int before_change(const helpers::file_change& /*change*/) override { return made++ >= from_ ? EIO : 0; }

 private:
  long from_;
};

// A failure is the failing call's errno, and leaves the old file whole. Once
// the file is renamed into place, the directory's flush is tried again and the
// replacement counts as done whatever it answers.
TEST_F(FileReplace, FailuresAnswerWithTheirErrnoAndAFailedDirectoryFlushDoesNotUndoIt) {
  const std::string path = root + "/state";
  EXPECT_EQ(files.replace(root + "/missing/state", "x", kPrivate).error, ENOENT);
  fs::create_directories(root + "/a-directory");
  EXPECT_EQ(files.replace(root + "/a-directory", "x", kPrivate).error, EISDIR);

  write_file(path, "old");
  refusing_files counting(1000);
  ASSERT_TRUE(counting.replace(path, "new", kPrivate).ok());
  const long changes = counting.made;  // the last of them flushes the directory

  for (long refused_from = 0; refused_from < changes - 1; ++refused_from) {
    SCOPED_TRACE(refused_from);
    write_file(path, "old");
    refusing_files disk(refused_from);
    EXPECT_EQ(disk.replace(path, "new", kPrivate).error, EIO);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_THAT(names_in(root), ElementsAre("a-directory", "state"));
  }

  captured_log().clear();
  refusing_files no_flush(changes - 1);
  EXPECT_TRUE(no_flush.replace(path, "flushed or not", kPrivate).ok());
  EXPECT_EQ(read_file(path), "flushed or not");
  EXPECT_EQ(no_flush.made, changes - 1 + 3) << "three tries of the directory's flush";
  captured_log().settle();
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[file_operations]: Каталог [" + root +
                          "] не сброшен на диск после замены файла: Input/output error"));
}

TEST_F(FileReplace, NewDirectoriesHaveExactlyTheirMode) {
  const mode_t previous = ::umask(077);
  const helpers::io_result made = files.make_directory(root + "/made", 0755);
  ::umask(previous);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(mode_of(root + "/made"), 0755u);
  EXPECT_EQ(files.make_directory(root + "/made", 0755).error, EEXIST);
}

}  // namespace
