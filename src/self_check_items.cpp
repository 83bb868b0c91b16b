// The items of the diagnosis that are decided on values alone.
#include <syslog.h>

#include <string_view>

#include "self_check.h"

namespace agent {
namespace {

using verdict = check_line::verdict;

// Poll interval in seconds that the default texts below name when jobs_poll_delay is absent, empty
// or rejected; it only shapes the wording here.
constexpr int kDefaultPollDelay = 600;
// Durations are in seconds: kDay is 86400, so kLongestReportGap below comes to 435600.
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
// A running agent has a full report accepted at least every five days (and
// within the hour its server asks for at most between reports).
constexpr std::int64_t kLongestReportGap = 5 * kDay + kHour;

// Keys that check_configuration_keys takes without a note; any other key in the map gets an
// "unknown and unused" note, so a new setting has to be listed here or the diagnosis flags it.
constexpr std::string_view kKnownKeys[] = {"base_url",        "register_path", "trel5connect",
                                           "log_level",       "jobs_poll_delay", "tls_ca_file",
                                           "tls_pinned_public_key"};

// Points into the map's own entry, or nullptr when the key is absent, so callers can tell a
// missing key from one present with an empty value.
const std::string* value_of(const helpers::config_map& conf, const char* key) {
  const auto found = conf.find(key);
  return found == conf.end() ? nullptr : &found->second;
}

// Missing and empty base_url both fail, with different texts; any non-empty value passes unparsed.
check_line server_host_line(const helpers::config_map& conf) {
  const std::string* host = value_of(conf, "base_url");
  if (host == nullptr) return {verdict::failure, "  base_url не задан: серверы не названы"};
  if (host->empty()) return {verdict::failure, "  base_url пуст: серверы не названы"};
  return {verdict::ok, "  base_url = " + *host};
}

// An absent or empty register_path is only a note, since registration is the only thing it blocks.
check_line register_path_line(const helpers::config_map& conf) {
  const std::string* path = value_of(conf, "register_path");
  if (path == nullptr || path->empty()) {
    return {verdict::note, "  register_path не задан: новое устройство не сможет зарегистрироваться"};
  }
  return {verdict::ok, "  register_path = " + *path};
}

// Only absence is a note; a key present with an empty value is shown as ok.
check_line inventory_tool_line(const helpers::config_map& conf) {
  const std::string* tool = value_of(conf, "trel5connect");
  if (tool == nullptr) return {verdict::note, "  trel5connect не задан: в сведениях об оборудовании будет id 0"};
  return {verdict::ok, "  trel5connect = " + *tool};
}

check_line log_level_line(const helpers::config_map& conf) {
  const std::string* level = value_of(conf, "log_level");
  if (level == nullptr) return {verdict::ok, "  log_level не задан: журнал ведётся с уровня info"};
  // Every recognised value but "info" gives a level other than the default.
  if (*level != "info" && helpers::settings_helper::log_level_of(conf) == LOG_INFO) {
    return {verdict::note, "  log_level = '" + *level + "' не распознан: журнал ведётся с уровня info"};
  }
  return {verdict::ok, "  log_level = " + *level};
}

check_line poll_delay_line(const helpers::config_map& conf) {
  const std::string* delay = value_of(conf, "jobs_poll_delay");
  // Built once for both default branches below.
  const std::string every_default = "задачи запрашиваются раз в " + std::to_string(kDefaultPollDelay) + " с";
  if (delay == nullptr || delay->empty()) return {verdict::ok, "  jobs_poll_delay не задан: " + every_default};
  // An empty optional means the value was rejected; the ok line then prints both the written value
  // and the seconds parsed from it.
  const auto seconds = helpers::settings_helper::valid_jobs_poll_delay(*delay);
  if (!seconds) return {verdict::note, "  jobs_poll_delay = '" + *delay + "' неверен: " + every_default};
  return {verdict::ok, "  jobs_poll_delay = " + *delay + ": задачи запрашиваются раз в " +
                           std::to_string(*seconds) + " с"};
}

check_line verification_line(const helpers::tls_verification& verification) {
  // A configuration problem is checked first and fails; a configuration with neither CA file nor
  // pinned key only earns a note, because the connection still works unverified.
  if (!verification.problem.empty()) {
    return {verdict::failure, "  Проверка сервера настроена с ошибкой: " + verification.problem};
  }
  if (!verification.verifies()) {
    return {verdict::note, "  Сертификат сервера не проверяется: нет tls_ca_file и tls_pinned_public_key"};
  }
  return {verdict::ok, "  Сервер проверяется: " + helpers::describe(verification)};
}

// Exact, case-sensitive comparison against each name in kKnownKeys.
bool is_known(const std::string& key) {
  for (const std::string_view known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

// The libcurl reason without the prefix every failure text of a request has.
std::string reason_of(const helpers::connection_probe& probe) {
  // A failure text without the prefix is returned whole.
  constexpr std::string_view kPrefix = helpers::kRequestFailurePrefix;
  std::string_view reason = probe.failure;
  if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
  return std::string(reason);
}

}  // namespace

std::vector<check_line> check_configuration_keys(const helpers::config_map& conf,
                                                 const helpers::tls_verification& verification) {
  // The six fixed lines always come first, in this order, whatever the map holds; notes for
  // unknown keys follow in the map's iteration order.
  std::vector<check_line> lines = {server_host_line(conf),  register_path_line(conf), inventory_tool_line(conf),
                                   log_level_line(conf),    poll_delay_line(conf),    verification_line(verification)};
  for (const auto& [key, value] : conf) {
    if (!is_known(key)) lines.push_back({verdict::note, "  Параметр '" + key + "' неизвестен и не используется"});
  }
  return lines;
}

std::vector<check_line> check_connection(const std::string& what, const std::string& host, std::uint32_t port,
                                         const helpers::connection_probe& probe,
                                         const helpers::tls_verification& verification, const std::string& proxy) {
  const std::string where = host + ":" + std::to_string(port);
  // A broken verification configuration gives one failure line and no probe field is read.
  if (!verification.problem.empty()) {
    return {{verdict::failure, what + " (" + where + "): соединение не проверялось, проверка сервера настроена с ошибкой"}};
  }
  std::vector<check_line> lines;
  // Through a proxy, the name-resolution and TCP lines are left out and only the tunnel and the
  // handshake are judged.
  if (!proxy.empty()) {
    // The proxy resolves the name and connects; only its tunnel is seen here.
    const std::string via = helpers::shown_proxy(proxy);
    // Not connected here means the proxy itself could not be reached.
    if (!probe.connected) return {{verdict::failure, what + ": прокси " + via + " недоступен: " + reason_of(probe)}};
    // The tunnel counts as open when TLS succeeded or the proxy's status is 2xx by integer
    // division: 200 gives 2 and passes, 407 gives 4 and fails.
    if (!probe.secured && probe.proxy_status / 100 != 2) {
      return {{verdict::failure, what + ": прокси " + via + " не открыл соединение с " + where + ": " + reason_of(probe)}};
    }
    lines.push_back({verdict::ok, what + ": соединение с " + where + " через прокси " + via + " установлено"});
  } else {
    // Direct path: each stage ends the list at its first failure, and the resolved address is
    // added to the text only when the probe reported one.
    if (!probe.resolved) return {{verdict::failure, what + ": имя " + host + " не разрешается: " + reason_of(probe)}};
    lines.push_back({verdict::ok, what + ": имя " + host + " разрешается" +
                                      (probe.address.empty() ? std::string() : " в " + probe.address)});
    // Falls back to the host name for the TCP line when no address is known.
    const std::string address = probe.address.empty() ? host : probe.address;
    if (!probe.connected) {
      lines.push_back({verdict::failure, "  TCP-соединение с " + address + ":" + std::to_string(port) +
                                             " не установлено: " + reason_of(probe)});
      return lines;
    }
    lines.push_back({verdict::ok, "  TCP-соединение с " + address + ":" + std::to_string(port) + " установлено"});
  }
  // Reached on both paths; a completed handshake is ok even unverified, with the text saying the
  // certificate is not checked.
  if (!probe.secured) {
    lines.push_back({verdict::failure, "  TLS-соединение с " + host + " не установлено: " + reason_of(probe)});
  } else if (verification.verifies()) {
    lines.push_back({verdict::ok, "  TLS-соединение установлено, сервер проверен: " + helpers::describe(verification)});
  } else {
    lines.push_back({verdict::ok, "  TLS-соединение установлено (сертификат сервера не проверяется)"});
  }
  return lines;
}

std::vector<check_line> check_proxy(const std::optional<helpers::proxy_setting>& service, const std::string& unread,
                                    const helpers::proxy_setting& own, const std::string& host) {
  std::vector<check_line> lines;
  // When the service's environment is unreadable, the check's own proxy is what was used, reported
  // as a note with the reason, and no comparison follows.
  if (!service) {
    lines.push_back({verdict::note, "Окружение службы не прочитано (" + unread +
                                        "): серверы проверяются с прокси этой проверки: " + helpers::describe(own)});
    return lines;
  }
  if (service->proxy.empty()) {
    lines.push_back({verdict::ok, "Прокси у службы не задан: серверы проверяются напрямую"});
  } else if (helpers::bypasses_proxy(host, service->no_proxy)) {
    lines.push_back({verdict::ok, "Прокси службы: " + helpers::describe(*service) + "; " + host +
                                      " в no_proxy: серверы проверяются напрямую"});
  } else {
    lines.push_back({verdict::ok, "Прокси службы: " + helpers::describe(*service) + ": серверы проверяются через него"});
  }
  // The whole settings are compared, so any difference gives a note, even one that leaves the
  // servers reached the same way.
  if (own != *service) {
    lines.push_back({verdict::note, "  У этой проверки окружение другое (" + helpers::describe(own) +
                                        "): оно не используется, проверка идёт как у службы"});
  }
  return lines;
}

check_line check_activity_report(std::optional<std::int64_t> accepted_at, std::int64_t now) {
  // No fingerprint time is a note, since a new device has no report yet.
  if (!accepted_at) return {verdict::note, "Отчёт об активности устройства сервер ещё не принимал"};
  // A time in the future, from clock skew, gives age 0 rather than a negative age.
  const std::int64_t age = now > *accepted_at ? now - *accepted_at : 0;
  std::string text = "Последний полный отчёт об активности сервер принял " + helpers::duration_in_words(age) + " назад (" +
                     helpers::local_time_text(*accepted_at, "%d.%m.%Y %H:%M") + ")";
  // Only ages strictly above 435600 s give a note: exactly five days, 432000 s, is still ok.
  if (age > kLongestReportGap) {
    return {verdict::note, text + ": дольше пяти дней, устройство было выключено или отчёты не доходят до сервера"};
  }
  return {verdict::ok, text};
}

check_line check_running_agent(pid_t holder) {
  // Only a positive PID counts as a running agent; 0 and any negative value give the note.
  if (holder > 0) return {verdict::ok, "Агент работает (PID " + std::to_string(holder) + ")"};
  return {verdict::note, "Агент сейчас не работает"};
}

std::vector<check_line> check_spool(const services::result_spool::summary& spool) {
  std::vector<check_line> lines;
  if (spool.results == 0) {
    lines.push_back({verdict::ok, "Результатов, ждущих отправки на сервер, нет"});
  } else {
    lines.push_back({verdict::note, "Результатов ждут отправки на сервер: " + std::to_string(spool.results) +
                                        ", старейший ждёт " + helpers::duration_in_words(spool.oldest_age) +
                                        ", всего " + std::to_string((spool.bytes + 1023) / 1024) + " КиБ"});
  }
  // No line at all when nothing is damaged.
  if (spool.damaged > 0) {
    lines.push_back({verdict::note, "Повреждённых записей в очереди результатов: " + std::to_string(spool.damaged) +
                                        " (отложены в сторону и удаляются через 7 дней)"});
  }
  return lines;
}

}  // namespace agent
