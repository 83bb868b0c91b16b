#include "helpers/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace helpers {
namespace {

flock whole_file(short type) {
  flock region{};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  return region;
}

}  // namespace

bool instance_lock::take() {
  file_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file_) return false;
  flock region = whole_file(F_WRLCK);
  if (::fcntl(file_.get(), F_SETLK, &region) != 0) {
    file_.reset();
    return false;
  }
  // For people: the file names the agent that holds it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file_.get(), 0) == 0) (void)!::pwrite(file_.get(), pid.data(), pid.size(), 0);
  return true;
}

pid_t instance_lock::holder() const {
  const unique_fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return 0;
  flock region = whole_file(F_WRLCK);
  if (::fcntl(file.get(), F_GETLK, &region) != 0 || region.l_type == F_UNLCK) return 0;
  return region.l_pid;
}

}  // namespace helpers
