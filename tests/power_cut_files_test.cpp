// The seam the crash tests cut the power with: what it takes as durable and
// what a cut leaves of each kind of change.
#include "power_cut_files.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "fixtures.h"

namespace {

constexpr helpers::replace_options kPrivate{.mode = helpers::file_mode::agent_private};

using testing_support::power_cut_files;
using testing_support::read_file;

const std::string kTop = "/var/tmp/power-cut-test";
const std::string kDirectory = kTop + "/disk";
const std::string kBackups = kTop + "/.backups";
const std::string kFile = kDirectory + "/file";
const std::string kOther = kDirectory + "/other";

// The names in `directory` and what each holds.
std::map<std::string, std::string> listing(const std::string& directory) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    found[entry.path().filename()] = entry.is_directory() ? "<directory>" : read_file(entry.path());
  }
  return found;
}

// The seam, with a way to make a change of a kind it does not know.
class files_under_test final : public power_cut_files {
 public:
  using power_cut_files::power_cut_files;
  void make_directory(const std::string& path) {
    const helpers::file_change change{.what = static_cast<helpers::file_change::kind>(100), .path = path};
    ASSERT_EQ(before_change(change), 0);
    const bool made = ::mkdir(path.c_str(), 0700) == 0;
    after_change(change, {made ? 0 : errno});
  }
};

void write(files_under_test& files, const std::string& path, std::string_view text, bool flush) {
  helpers::unique_fd file;
  ASSERT_TRUE(files.create(path, file).ok());
  ASSERT_TRUE(files.append(file.get(), text).ok());
  if (flush) {
    ASSERT_TRUE(files.sync(file.get()).ok());
  }
}

void append(files_under_test& files, const std::string& path, std::string_view text) {
  const helpers::unique_fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_TRUE(files.append(file.get(), text).ok());
}

class PowerCutFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kTop);
    std::filesystem::create_directories(kDirectory);
    // What was there before is durable.
    testing_support::write_file(kOther, "old");
  }
  void TearDown() override { std::filesystem::remove_all(kTop); }
};

struct cut_case {
  const char* label;
  std::function<void(files_under_test&)> changes;
  std::map<std::string, std::string> after_cut;
};

TEST_F(PowerCutFiles, LosesWhatWasNotDurable) {
  const auto sync_directory = [](files_under_test& files) { ASSERT_TRUE(files.sync_directory(kDirectory).ok()); };
  const std::vector<cut_case> cases = {
      {"a file written, nothing flushed", [](auto& files) { write(files, kFile, "new", false); }, {{"other", "old"}}},
      {"a file flushed, not its name",
       [](auto& files) { write(files, kFile, "new", true); },
       {{"other", "old"}}},
      {"its name flushed, not the file",
       [&](auto& files) {
         write(files, kFile, "new", false);
         sync_directory(files);
       },
       {{"file", ""}, {"other", "old"}}},
      {"both flushed",
       [&](auto& files) {
         write(files, kFile, "new", true);
         sync_directory(files);
       },
       {{"file", "new"}, {"other", "old"}}},
      {"an append not flushed", [](auto& files) { append(files, kOther, " and more"); }, {{"other", "old"}}},
      {"a rename over a file, the directory not flushed",
       [](auto& files) {
         write(files, kFile, "new", true);
         ASSERT_TRUE(files.rename(kFile, kOther).ok());
       },
       {{"other", "old"}}},
      {"a rename over a file, the directory flushed",
       [&](auto& files) {
         write(files, kFile, "new", true);
         ASSERT_TRUE(files.rename(kFile, kOther).ok());
         sync_directory(files);
       },
       {{"other", "new"}}},
      {"an unlink, the directory not flushed",
       [](auto& files) { ASSERT_TRUE(files.unlink(kOther).ok()); },
       {{"other", "old"}}},
      {"an unlink, the directory flushed",
       [&](auto& files) {
         ASSERT_TRUE(files.unlink(kOther).ok());
         sync_directory(files);
       },
       {}},
      {"an atomic replace", [](auto& files) { ASSERT_TRUE(files.replace(kOther, "new", kPrivate).ok()); }, {{"other", "new"}}},
      {"a change of a kind the seam does not know, its directory not flushed",
       [](auto& files) { files.make_directory(kDirectory + "/made"); },
       {{"other", "old"}}},
      {"a change of a kind the seam does not know, its directory flushed",
       [&](auto& files) {
         files.make_directory(kDirectory + "/made");
         sync_directory(files);
       },
       {{"made", "<directory>"}, {"other", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    files_under_test files(kBackups);
    c.changes(files);
    files.cut_power();
    EXPECT_EQ(listing(kDirectory), c.after_cut);
    EXPECT_THAT(listing(kBackups), testing::IsEmpty()) << "no backup left";
  }
}

// A later life goes on from what an earlier one left not durable, by path:
// a copy of the disk can be cut as the disk itself.
TEST_F(PowerCutFiles, LaterLifeGoesOnFromWhatTheEarlierLeft) {
  testing_support::undurable left;
  {
    files_under_test files(kBackups);
    write(files, kFile, "new", true);
    ASSERT_TRUE(files.rename(kFile, kDirectory + "/renamed").ok());
    append(files, kOther, " and more");
    left = files.pending();
  }
  EXPECT_EQ(left.data, (std::vector<std::pair<std::string, off_t>>{{kOther, 3}}));
  ASSERT_EQ(left.changes.size(), 2u);
  EXPECT_EQ(listing(kDirectory), (std::map<std::string, std::string>{{"other", "old and more"}, {"renamed", "new"}}));

  files_under_test later(kBackups, left);
  ASSERT_TRUE(later.unlink(kDirectory + "/renamed").ok());
  later.cut_power();
  EXPECT_EQ(listing(kDirectory), (std::map<std::string, std::string>{{"other", "old"}}));
  EXPECT_THAT(listing(kBackups), testing::IsEmpty());
}

// Once durable, a change's backup goes; nothing else is kept.
TEST_F(PowerCutFiles, DurableChangesKeepNoBackup) {
  files_under_test files(kBackups);
  ASSERT_TRUE(files.replace(kOther, "new", kPrivate).ok());
  ASSERT_TRUE(files.unlink(kOther).ok());
  EXPECT_EQ(listing(kBackups).size(), 1u) << "the unlinked file, until its directory is flushed";
  ASSERT_TRUE(files.sync_directory(kDirectory).ok());
  EXPECT_THAT(listing(kBackups), testing::IsEmpty());
  EXPECT_TRUE(files.pending().changes.empty());
  struct stat status {};
  ASSERT_EQ(::stat(kBackups.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

}  // namespace
