#include "helpers/settings_helper.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "helpers/ascii.h"
#include "helpers/log.h"
#include "services/environment_service.h"

namespace helpers {
namespace {

constexpr int kDefaultJobsPollDelay = 600;

// The value of `key`, or empty after telling the administrator it is missing.
std::string configured_value(const char* key) {
  const config_map& conf = settings_helper::get_conf();
  const auto found = conf.find(key);
  if (found == conf.end()) {
    log(LOG_CRIT, "[settings_helper]: '%s' not found in config\n", key);
    return {};
  }
  return found->second;
}

// Accepts what strtol would in the C locale, but only when the whole text is
// the number and it fits an int.
std::optional<int> parse_whole_int(std::string_view text) {
  const char* first = std::find_if_not(text.data(), text.data() + text.size(), is_space);
  const char* const last = text.data() + text.size();
  if (first == last) return std::nullopt;
  // from_chars knows no "+", and after one a "-" may not follow.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') return std::nullopt;
  }
  int number = 0;
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc{} || end != last) return std::nullopt;
  return number;
}

}  // namespace

namespace {

const os_helper::key_value_file& configuration_file() {
  // A function-local static: the first caller loads, concurrent first callers wait.
  static const os_helper::key_value_file file = [] {
    os_helper::key_value_file loaded = os_helper::read_key_value_file(settings_helper::kConfigPath);
    log(LOG_DEBUG, "[settings_helper]: конфиг загружен, параметров: %zu", loaded.pairs.size());
    return loaded;
  }();
  return file;
}

}  // namespace

const config_map& settings_helper::get_conf() { return configuration_file().pairs; }

const std::vector<std::string>& settings_helper::misread_verification_lines() {
  return configuration_file().misread_verification_lines;
}

std::string settings_helper::get_tarn_iso_de() {
  const config_map info = helpers::os_helper::read_pairs(kIsoInfoPath);
  const auto found = info.find("DE");
  return found == info.end() ? std::string() : found->second;
}

// Without "DE" the image is not a finished installation, and the server must
// not be contacted from it.
std::string settings_helper::get_server_adress() {
  if (get_tarn_iso_de().empty()) {
    log(LOG_CRIT, "[settings_helper]: Failed to read '%s' file or file is empty!\n", kIsoInfoPath);
    return {};
  }
  return configured_value("base_url");
}

// Every profile talks to the same server; the argument stays for the callers.
std::string settings_helper::get_server_adress(const std::string& /*profile*/) {
  return get_server_adress();
}

std::string settings_helper::get_register_path() {
  if (get_tarn_iso_de().empty()) {
    log(LOG_CRIT, "Failed to read '%s' file or file is empty!\n", kIsoInfoPath);
    return {};
  }
  return configured_value("register_path");
}

std::string settings_helper::get_trel5connect_path() {
  return configured_value("trel5connect");
}

int settings_helper::get_log_level() {
  return log_level_of(get_conf());
}

int settings_helper::log_level_of(const config_map& conf) {
  const auto found = conf.find("log_level");
  if (found == conf.end()) return LOG_INFO;
  const std::string& level = found->second;
  if (level == "debug") return LOG_DEBUG;
  if (level == "info") return LOG_INFO;
  if (level == "warning") return LOG_WARNING;
  if (level == "error") return LOG_ERR;
  return LOG_INFO;
}

int settings_helper::get_jobs_poll_delay() {
  return jobs_poll_delay_of(get_conf());
}

std::optional<int> settings_helper::valid_jobs_poll_delay(std::string_view value) {
  const auto delay = parse_whole_int(value);
  if (!delay || *delay <= 0) return std::nullopt;
  return delay;
}

int settings_helper::jobs_poll_delay_of(const config_map& conf) {
  const auto found = conf.find("jobs_poll_delay");
  if (found == conf.end() || found->second.empty()) return kDefaultJobsPollDelay;
  const auto delay = valid_jobs_poll_delay(found->second);
  if (!delay) {
    log(LOG_WARNING, "[settings_helper]: '%s' has invalid value '%s', using default %d", "jobs_poll_delay",
        found->second.c_str(), kDefaultJobsPollDelay);
    return kDefaultJobsPollDelay;
  }
  return *delay;
}

// The records are rebuilt for the banner on purpose: their messages about a
// missing "DE" or "base_url" then show up right where the server is printed.
void settings_helper::show_settings() {
  services::environment_service environment;
  const std::string device_id = environment.get_device_id();
  const std::string profile = environment.get_profile();
  log(LOG_INFO, "===Настройки===");
  log(LOG_INFO, "Профиль: %s", profile.c_str());
  log(LOG_INFO, "Идентификатор устройства: %s", device_id.c_str());
  log(LOG_INFO, "Сервер: %s", get_job_server_settings().host.c_str());
  log(LOG_INFO, "Задержка опроса сервера в минутах: %d", get_vel_settings().poll_delay);
  log(LOG_INFO, "Задержка отправки пинга: %d", get_vel_settings().ping_delay);
  log(LOG_INFO, "Интервал опроса задач при отсутствии job (сек): %d", get_jobs_poll_delay());
}

}  // namespace helpers
