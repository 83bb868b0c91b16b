// The single-instance lock, in a directory of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fixtures.h"
#include "helpers/instance_lock.h"

namespace {

mode_t mode_of(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

TEST(InstanceLock, OneHolderWhomNoOtherDescriptorCanRelease) {
  const std::string directory = testing_support::make_temp_dir("lock") + "/zaz-aradud-edera";
  const std::string file = directory + "/instance.lock";
  const mode_t previous = ::umask(0);
  helpers::instance_lock first(directory);
  const helpers::io_result taken = first.take();
  ::umask(previous);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(testing_support::read_file(file), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(first.holder(), ::getpid());

  // Another descriptor of the same file, opened and closed in this process,
  // as a process-associated lock would not survive.
  ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  helpers::instance_lock second(directory);
  EXPECT_EQ(second.take().error, EAGAIN);
  EXPECT_EQ(second.holder(), ::getpid());

  // Nothing in a directory others could have written is believed.
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  EXPECT_EQ(second.holder(), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(second.holder(), 0);
}

TEST(InstanceLock, NoHolderWithoutALock) {
  const std::string directory = testing_support::make_temp_dir("lock") + "/zaz-aradud-edera";
  EXPECT_EQ(helpers::instance_lock(directory).holder(), 0);  // no directory
  {
    helpers::instance_lock ended(directory);
    ASSERT_TRUE(ended.take().ok());
  }
  // The file stays, with the PID of an agent that has gone.
  EXPECT_EQ(helpers::instance_lock(directory).holder(), 0);
  helpers::instance_lock next(directory);
  EXPECT_TRUE(next.take().ok());
}

}  // namespace
