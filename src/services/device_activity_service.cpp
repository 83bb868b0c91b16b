/*
 * Builds and posts the device activity report on a loop. cycle reads the device identifier,
 * get_request_data chooses and builds the report, and send posts it; the server's answer sets the
 * next pause. get_request_data fingerprints the full report with both uptimes zeroed and compares
 * it with the fingerprint file. On a match within five periods of the file's modification time,
 * only a small uptime report goes out. A full report waits in pending_, and send writes its
 * fingerprint only after a 200 for that same body, so an unaccepted full report is rebuilt and
 * sent again next cycle.
 */
#include "services/device_activity_service.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "helpers/activity_storage_helper.h"
#include "helpers/fingerprint.h"
#include "helpers/log.h"
#include "helpers/service_loop.h"
#include "helpers/settings_helper.h"
#include "helpers/string_helper.h"
#include "models/device_activity_records.h"
#include "models/json_reader.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {

namespace {

constexpr std::chrono::seconds kUnregisteredPause{60};
// Minutes waited after a failure; also the loop's first wait and the delay send starts from.
constexpr int kFailureDelayMinutes = 5;
// Upper bound for a server-given delay; a value above it or below 1 falls back to
// kFailureDelayMinutes.
constexpr std::int32_t kLongestDelayMinutes = 60;
// A full report is forced after this many periods without one.
constexpr std::int64_t kPeriodsBetweenFullReports = 5;

// Truncates toward zero; a value no integer can hold counts as unknown.
std::int64_t whole_seconds(double seconds) {
  // Non-finite values and magnitudes near or past the int64 limit (about 9.22e18) become 0 instead
  // of an undefined conversion; in range, 3.9 becomes 3 and -3.9 becomes -3.
  if (!std::isfinite(seconds) || seconds <= -9.2e18 || seconds >= 9.2e18) return 0;
  return static_cast<std::int64_t>(seconds);
}

// Version and build date of `package`; both stay empty when it is not installed.
void read_package(activity_sources& sources, const std::string& package, std::string& version, std::string& date) {
  helpers::rpm_information info;
  // A non-zero result leaves both strings as they were, so a package that is not installed is sent
  // as empty fields.
  if (helpers::activity_storage_helper::rpm_information_of(sources.package_query(package), package, info) == 0) {
    version = info.version;
    date = info.build_date;
  }
}

// The platform update stamps: version and the day it was set from /etc/lumupdver,
// the day of the last full update from /etc/lumupdfull.
void read_update_files(models::device_activity_request& request) {
  using helpers::activity_storage_helper;
  const command_result version_file =
      warn_if_failed(activity_storage_helper::read_like_cat("/etc/lumupdver"),
                     "[device_activity_service]: Не удалось прочитать файл /etc/lumupdver");
  if (version_file.code == 0) {
    const std::vector<std::string> lines = helpers::string_helper::split_by_delimeter(version_file.output, "\n");
    // Fewer than two lines is logged as a bad format and leaves both fields unset; any lines after
    // the second are ignored.
    if (lines.size() >= 2) {
      request.lum_version = lines[0];
      request.lum_version_set_date = lines[1];
    } else {
      helpers::log(LOG_WARNING, "[device_activity_service]: Неверный формат файла /etc/lumupdver: [%s].",
                   version_file.output.c_str());
    }
  }

  const command_result update_file =
      warn_if_failed(activity_storage_helper::read_like_cat("/etc/lumupdfull"),
                     "[device_activity_service]: Не удалось прочитать файл /etc/lumupdfull");
  // The full-update file's output is used as read, with no splitting.
  if (update_file.code == 0) request.lum_version_update_date = update_file.output;
}

}  // namespace

int device_activity_service::get_request_data(std::string device_id, std::string& url, std::string& body) {
  // Drops a full report left by a cycle whose send never ran, so send can only record the report
  // built now.
  pending_.reset();
  const models::vel_server_settings settings = helpers::settings_helper::get_vel_settings();
  models::device_activity_request request;
  request.device_id = device_id;

  using helpers::activity_storage_helper;
  const std::string agent_package = "zaz-aradud-edera";
  helpers::rpm_information agent;
  // The agent's own package also supplies its release, which read_package does not return.
  if (activity_storage_helper::rpm_information_of(sources_.package_query(agent_package), agent_package, agent) == 0) {
    request.agent_version = agent.version;
    request.agent_date = agent.build_date;
    request.agent_release = agent.release;
  }
  read_package(sources_, "lum-identify", request.lum_identify_version, request.lum_identify_date);
  read_package(sources_, "pam_lum-auth", request.lum_auth_version, request.lum_auth_date);
  read_package(sources_, "lum_appstore", request.lum_appstore_version, request.lum_appstore_date);

  read_update_files(request);

  request.distribution_build = activity_storage_helper::get_distribution_build();
  request.distribution_install = activity_storage_helper::get_distribution_install();
  const std::string system_name = sources_.os_name();
  // Read once: the name and the version come from the same text.
  const std::string release = activity_storage_helper::get_os_release();
  // The distribution name and the release text travel joined by "##" in one field.
  request.os_name = system_name + "##" + release;
  // The OS version is appended to the agent version, so an OS upgrade alone changes the
  // fingerprint.
  request.agent_version += "##" + activity_storage_helper::os_version_of(release);

  environment_service environment(state_paths(), clock_);
  request.ip = environment.get_ip();
  request.macAddresses = environment.get_all_mac();
  request.device_type_name = environment.get_device_type_name();
  // The uptimes change every cycle; with both 0 the body is the change fingerprint.
  request.agent_uptime = 0;
  request.arm_uptime = 0;
  request.activity_agent_okrv_version = sources_.okrv_version();
  request.activity_distribution_version = environment.get_distribution_version();

  body = models::to_json(request);
  helpers::log(LOG_DEBUG, "[device_activity_service]: device_activity request body: %s", body.c_str());
  // Taken while both uptimes are 0, the fingerprint changes only when the reported facts do.
  const std::string hash = helpers::fingerprint(body);

  // The fingerprint file's modification time marks when the server last accepted a full report.
  const std::int64_t changed = environment.get_last_file_changed_date(hash_path_);
  const std::int64_t now = clock_.now_seconds();
  const std::string stored = environment.read_file(hash_path_.c_str());

  // Example: with the default period of 86400 s and a matching fingerprint written at t = 1000,
  // uptime reports go out while now < 1000 + 5 × 86400 = 433000; from then on, or on any mismatch,
  // the full report is built.
  if (stored == hash && now < changed + kPeriodsBetweenFullReports * period_seconds_) {
    body.clear();
    helpers::log(LOG_INFO, "%s",
                 "[device_activity_service]: Информация об активности не изменилась будет отослано только время "
                 "активности агента и устройства");
    models::uptime_request uptime;
    uptime.agent_uptime = whole_seconds(helpers::activity_storage_helper::get_agent_uptime(clock_));
    uptime.arm_uptime = whole_seconds(helpers::activity_storage_helper::get_arm_uptime());
    uptime.device_id = device_id;
    // The address is read again for the uptime report rather than taken from request.
    uptime.ip = environment.get_ip();
    helpers::log(LOG_DEBUG,
                 "[device_activity_service]: uptime payload fields deviceId=[%s], ip=[%s], agentUptime=[%ld], "
                 "armUptime=[%ld]",
                 uptime.device_id.c_str(), uptime.ip.c_str(), static_cast<long>(uptime.agent_uptime),
                 static_cast<long>(uptime.arm_uptime));
    body = models::to_json(uptime);
    url = models::url_of(settings, "/lum/monitoring/api/device-activity/uptime");
    helpers::log(LOG_DEBUG, "[device_activity_service]: uptime request url: %s", url.c_str());
    helpers::log(LOG_DEBUG, "[device_activity_service]: uptime request body: %s", body.c_str());
    // pending_ stays empty on this path, so send records no fingerprint for an uptime report.
    return 0;
  }

  body.clear();
  // The real uptimes enter the body only now, after the fingerprint was taken.
  request.agent_uptime = whole_seconds(helpers::activity_storage_helper::get_agent_uptime(clock_));
  request.arm_uptime = whole_seconds(helpers::activity_storage_helper::get_arm_uptime());
  body = models::to_json(request);
  helpers::log(LOG_DEBUG, "[device_activity_service]: device_activity request body: %s", body.c_str());
  // pending_ keeps this exact body; send compares it with what it posts before storing the hash.
  url = models::url_of(settings, "/lum/monitoring/api/device-activity");
  // Stored only once the server took the report: a report that did not arrive
  // must go out in full again next cycle.
  pending_ = pending_fingerprint{body, hash};
  return 0;
}

// Writing the file also gives it a new modification time, which restarts the five-period count.
void device_activity_service::store_fingerprint(const std::string& hash) {
  environment_service environment;
  // A failed write is only logged; send still treats the exchange as accepted.
  if (!environment.set_value_to_file(hash_path_, hash, helpers::file_mode::agent_private)) {
    helpers::log(LOG_WARNING, "[device_activity_service]: Не удалось записать хэш по пути [%s]", hash_path_.c_str());
  }
}

int device_activity_service::send(std::string url, std::string body, int& delay) {
  // Set first, so every early return leaves the failure delay in place.
  delay = kFailureDelayMinutes;
  // Whatever the outcome, a remembered report is answered by this one exchange.
  const std::optional<pending_fingerprint> pending = std::exchange(pending_, std::nullopt);

  const std::string authorization = helpers::settings_helper::api_key_authorization();
  const helpers::http_response answer = client_.post(url, body, authorization);
  // After any non-200 answer pending_ has already been discarded, so no fingerprint is stored and
  // the next cycle builds the full report again.
  if (answer.code != 200) {
    helpers::log(LOG_WARNING,
                 "[device_activity_service]: Ошибка при отправке информация об активности устройства. Код:%ld",
                 static_cast<long>(answer.code));
    return -1;
  }
  // The server took the report even when its answer cannot be read.
  if (pending && pending->body == body) store_fingerprint(pending->hash);

  models::ping_response ping;
  // An unreadable answer returns -1 with the 5-minute delay, even though the fingerprint was
  // already stored above.
  if (const auto failure = models::from_json(answer.body, ping)) {
    helpers::log(LOG_ERR,
                 "[device_activity_service]: Ошибка при десериализации ответа от сервера на запрос об активности "
                 "устройства. Код: %d. Сообщение: %s.",
                 failure->code, failure->message.c_str());
    return -1;
  }
  // Example: sendDelay 30 gives 30 minutes; 0 or 90 keep the 5 set at the start.
  if (ping.send_delay >= 1 && ping.send_delay <= kLongestDelayMinutes) delay = ping.send_delay;
  return 0;
}

helpers::loop_pause device_activity_service::cycle() {
  // Read every cycle, so a device registered meanwhile reports on the next turn.
  const std::string device_id = environment_service().get_device_id();
  if (device_id.empty()) {
    helpers::log(LOG_WARNING, "%s",
                 "[device_activity_service]: Устройство не зарегистрировано.Информация об активности устройства не "
                 "может быть отправлена");
    return helpers::loop_pause::until_registered(kUnregisteredPause);
  }
  std::string url;
  std::string body;
  get_request_data(device_id, url, body);
  int delay = kFailureDelayMinutes;
  // A failed send has already logged why; the loop then waits the delay send left, 5 minutes.
  if (send(url, body, delay) == 0) {
    helpers::log(LOG_INFO,
                 "[device_activity_service]: Ифнормация об активности устройства отослана. Следующая отправка через "
                 "[%d] минут.",
                 delay);
  }
  return helpers::loop_pause::after(std::chrono::minutes(delay));
}

void device_activity_service::start() {
  // The first report waits one failure delay drawn as a phase; the cadence spreads the later waits
  // around each returned delay.
  helpers::run_loop({"[device_activity_service]: "},
                    helpers::loop_pause::after(std::chrono::minutes(kFailureDelayMinutes)), pause_,
                    helpers::cadence(random_), [this] { return cycle(); });
}

}  // namespace services
