// The state files of the device and the plain-file operations behind them.
#include "services/environment_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "helpers/error_text.h"
#include "helpers/file_io.h"
#include "helpers/file_operations.h"
#include "helpers/log.h"

namespace services {

bool environment_service::set_value_to_file(std::string path, std::string value, helpers::file_mode mode) {
  try {
    const auto nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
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
    if (!helpers::read_whole_file(path, content)) return {};
    return content;
  } catch (const std::exception& error) {
    helpers::log(LOG_WARNING, "[environment_service]: Ошибка при попытке открыть файл: %s. Сообщение: %s", path,
                 error.what());
    return {};
  }
}

std::string environment_service::read_file(const char* path) {
  std::string content = read_all_file(path);
  std::erase(content, '\n');
  std::erase(content, '\r');
  return content;
}

int environment_service::remove_file(std::string path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  const int error = errno;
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
  return static_cast<long>(clock_->now_seconds());
}

bool environment_service::set_device_id(std::string id) {
  return set_value_to_file(paths_.registration(), std::move(id), helpers::file_mode::agent_private);
}

std::string environment_service::get_device_id() { return read_file(paths_.registration().c_str()); }

bool environment_service::set_registration_mac(std::string mac) {
  return set_value_to_file(paths_.mac(), std::move(mac), helpers::file_mode::agent_private);
}

std::string environment_service::get_registration_mac() { return read_all_file(paths_.mac().c_str()); }

std::string environment_service::get_profile() { return read_file(paths_.profile().c_str()); }

bool environment_service::set_device_binding(int value) {
  return set_value_to_file(paths_.binding(), std::to_string(value), helpers::file_mode::agent_private);
}

bool environment_service::get_device_binding() {
  const std::string content = read_file(paths_.binding().c_str());
  if (content.empty()) return false;
  try {
    return std::stoi(content) == 1;
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "[environment_service]: Ошибка при получении привязки. Ошибка: %s", error.what());
    return false;
  }
}

}  // namespace services
