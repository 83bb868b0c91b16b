// The state files of the device and the plain-file operations behind them.
#include "services/environment_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/file_operations.h"
#include "helpers/log.h"
#include "helpers/unique_fd.h"

namespace services {

bool environment_service::set_value_to_file(std::string path, std::string value, helpers::file_mode mode) {
  try {
    // A value read back from elsewhere may carry an embedded NUL, so only the bytes before the
    // first one are written: "ab\0cd" stores "ab".
    const auto nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
    // Any failure reported by the helper, or any exception it throws, becomes false for the
    // caller.
    return helpers::real_file_operations().replace(path, value, {.mode = mode}).ok();
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR,
                 "[environment_service]: Произошла ошибка при попытке задать идентификатор устройства. "
                 "Сообщение: %s",
                 error.what());
    return false;
  }
}

std::string environment_service::read_all_file(const char* path) {
  try {
    std::string content;
    // A failed read and an empty file both give an empty string, so callers cannot tell a missing
    // file from a blank one.
    if (!helpers::read_whole_file(path, content).ok()) return {};
    return content;
  } catch (const std::exception& error) {
    helpers::log(LOG_WARNING, "[environment_service]: Ошибка при попытке открыть файл: %s. Сообщение: %s", path,
                 error.what());
    return {};
  }
}

std::string environment_service::read_file(const char* path) {
  std::string content = read_all_file(path);
  // Every line break is removed, not just trailing ones: "ab\ncd\r\n" gives "abcd".
  std::erase(content, '\n');
  std::erase(content, '\r');
  return content;
}

int environment_service::remove_file(std::string path) {
  const helpers::io_result removed = helpers::real_file_operations().unlink(path);
  // Only a result the helper reports as ok counts as success; any other result is logged with its
  // errno text.
  if (removed.ok()) return 0;
  const int error = removed.error;
  helpers::log(LOG_WARNING, "[environment_service]: При попытке удалить файл [%s] произошла ошибка. Код [%d]. Сообщение [%s]",
               path.c_str(), error, helpers::error_text(error).c_str());
  return -1;
}

int environment_service::remove_registration() {
  (void)remove_file(paths_.registration());
  return remove_file(paths_.binding());
}

long environment_service::get_last_file_changed_date(std::string path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return static_cast<long>(status.st_mtime);
  // When the file cannot be stat'ed, the present time is returned, so a missing file looks as if
  // it had just changed.
  return static_cast<long>(clock_->now_seconds());
}

void environment_service::protect_state_files() {
  helpers::file_operations& files = helpers::real_file_operations();
  for (const std::string& path : {paths_.registration(), paths_.mac(), paths_.binding(), paths_.activity_fingerprint(),
                                  paths_.inventory_fingerprint()}) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so links are skipped. O_NONBLOCK keeps a
    // FIFO from blocking the open before the S_ISREG check can reject it.
    const helpers::unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat facts {};
    // fstat on the open descriptor means the check and the later chown and chmod all act on the
    // same inode, even if the path is swapped in between.
    if (!file || ::fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
    const bool owned = facts.st_uid == ::geteuid() && facts.st_gid == ::getegid();
    // The mask keeps the setuid, setgid and sticky bits, so a file with mode 04600 is still
    // tightened to 0600.
    if (owned && (facts.st_mode & 07777) == 0600) continue;
    helpers::io_result result;
    // Ownership is changed first, and the mode is changed only if that step succeeds.
    if (!owned) result = files.change_owner(file.get(), ::geteuid(), ::getegid());
    if (result.ok()) result = files.change_mode(file.get(), 0600);
    if (result.ok()) {
      helpers::log(LOG_WARNING,
                   "[environment_service]: Файл [%s] был доступен не только root (права %04o, владелец %u): теперь "
                   "права 0600, владелец root",
                   path.c_str(), static_cast<unsigned>(facts.st_mode & 07777), static_cast<unsigned>(facts.st_uid));
    } else {
      helpers::log(LOG_ERR, "[environment_service]: Не удалось закрыть файл [%s] от других пользователей: %s",
                   path.c_str(), helpers::error_text(result.error).c_str());
    }
  }
}

bool environment_service::set_device_id(std::string id) {
  return set_value_to_file(paths_.registration(), std::move(id), helpers::file_mode::agent_private);
}

std::string environment_service::get_device_id() { return read_file(paths_.registration().c_str()); }

bool environment_service::set_registration_mac(std::string mac) {
  return set_value_to_file(paths_.mac(), std::move(mac), helpers::file_mode::agent_private);
}

// The MAC is returned byte for byte, trailing newline included, unlike the device id.
std::string environment_service::get_registration_mac() { return read_all_file(paths_.mac().c_str()); }

std::string environment_service::get_profile() { return read_file(paths_.profile().c_str()); }

bool environment_service::set_device_binding(int value) {
  return set_value_to_file(paths_.binding(), std::to_string(value), helpers::file_mode::agent_private);
}

bool environment_service::get_device_binding() {
  const std::string content = read_file(paths_.binding().c_str());
  if (content.empty()) return false;
  try {
    // std::stoi skips leading whitespace and ignores trailing characters, so "1x" and "01" read as
    // bound. A non-number or an out-of-range value throws and gives false.
    return std::stoi(content) == 1;
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "[environment_service]: Ошибка при получении привязки. Ошибка: %s", error.what());
    return false;
  }
}

}  // namespace services
