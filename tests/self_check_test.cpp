// The items of the technician's diagnosis that are decided on values alone.
#include "self_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

namespace agent {
// Failures show the line as text.
void PrintTo(const check_line& line, std::ostream* out) {
  *out << static_cast<int>(line.outcome) << " \"" << line.text << "\"";
}
}  // namespace agent

namespace {

using agent::check_line;
using verdict = agent::check_line::verdict;

// Shared by the configuration and connection tables; a verification holding just this value is
// reported as one pinned key ("закреплённых ключей: 1").
const std::string kPin = "sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG+cT26dqZkrgUPk=";

// Each expected vector is compared whole, so order counts: the five known keys come first in a
// fixed order, then the verification line, then one note per unknown key. Only an unset or empty
// base_url or a verification problem yields failure; the other gaps are notes, or ok where a
// default is fine.
TEST(CheckConfigurationKeys, OneLinePerKeyAndOnlyAMissingServerOrBrokenVerificationFails) {
  // The poll delay keeps its leading space: the line echoes the raw value ("=  30") yet still
  // reads it as 30 seconds.
  const helpers::config_map complete = {{"base_url", "vel.school.test"},
                                        {"register_path", "/register"},
                                        {"trel5connect", "/usr/bin/trel5connect"},
                                        {"log_level", "warning"},
                                        {"jobs_poll_delay", " 30"}};
  // Each case gives its configuration map and verification, plus the exact lines expected back,
  // outcome and text.
  const struct {
    const char* label;
    helpers::config_map conf;
    helpers::tls_verification verification;
    std::vector<check_line> expected;
  } cases[] = {
      {"every key set, server pinned",
       complete,
       {.pinned_public_key = kPin},
       {{verdict::ok, "  base_url = vel.school.test"},
        {verdict::ok, "  register_path = /register"},
        {verdict::ok, "  trel5connect = /usr/bin/trel5connect"},
        {verdict::ok, "  log_level = warning"},
        {verdict::ok, "  jobs_poll_delay =  30: задачи запрашиваются раз в 30 с"},
        {verdict::ok, "  Сервер проверяется: открытый ключ сервера (закреплённых ключей: 1)"}}},
      {"nothing set",
       {},
       {},
       {{verdict::failure, "  base_url не задан: серверы не названы"},
        {verdict::note, "  register_path не задан: новое устройство не сможет зарегистрироваться"},
        {verdict::note, "  trel5connect не задан: в сведениях об оборудовании будет id 0"},
        {verdict::ok, "  log_level не задан: журнал ведётся с уровня info"},
        {verdict::ok, "  jobs_poll_delay не задан: задачи запрашиваются раз в 600 с"},
        {verdict::note, "  Сертификат сервера не проверяется: нет tls_ca_file и tls_pinned_public_key"}}},
      {"values replaced by defaults, unknown keys, broken verification",
       {{"base_url", ""},
        {"register_path", ""},
        {"log_level", "verbose"},
        {"jobs_poll_delay", "0"},
        {"log_level ", "debug"},
        {"tls_pinned_public_key", "sha256//abc"}},
       {.pinned_public_key = "sha256//abc", .problem = "значение неверно"},
       {{verdict::failure, "  base_url пуст: серверы не названы"},
        {verdict::note, "  register_path не задан: новое устройство не сможет зарегистрироваться"},
        {verdict::note, "  trel5connect не задан: в сведениях об оборудовании будет id 0"},
        {verdict::note, "  log_level = 'verbose' не распознан: журнал ведётся с уровня info"},
        {verdict::note, "  jobs_poll_delay = '0' неверен: задачи запрашиваются раз в 600 с"},
        {verdict::failure, "  Проверка сервера настроена с ошибкой: значение неверно"},
        {verdict::note, "  Параметр 'log_level ' неизвестен и не используется"}}},
  };
  // In the third case, an empty base_url reads "пуст" rather than "не задан", while an empty
  // register_path is treated as unset. A zero poll delay is rejected for the 600 s default. The
  // key "log_level " with a trailing space is reported as unknown, so keys are not trimmed.
  // tls_pinned_public_key gets no unknown-key note.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Vector equality compares outcome and text of every line; on a mismatch PrintTo shows both.
    EXPECT_EQ(agent::check_configuration_keys(c.conf, c.verification), c.expected);
  }
}

// The probe records how far the connection got: name resolution, then TCP, then TLS. Reporting
// stops at the first stage that failed. That stage's text drops the "Ошибка выполнения запроса: "
// prefix of the probe failure. The TCP line names the address when the probe has one, and
// otherwise the host.
TEST(CheckConnection, EachStageAsFarAsItCame) {
  // With neither a CA file nor a pinned key, a secured connection is still ok but is reported as
  // unverified.
  const helpers::tls_verification none;
  const helpers::tls_verification pinned{.pinned_public_key = kPin};
  // Prefixes the first line of every case.
  const char* what = "Сервер задач и сервер управления";
  // In the last case the verification has a problem, so no stage is reported. A single failure
  // names host and port instead.
  const struct {
    const char* label;
    helpers::connection_probe probe;
    helpers::tls_verification verification;
    std::vector<check_line> expected;
  } cases[] = {
      {"name unknown",
       {.failure = "Ошибка выполнения запроса: Could not resolve host: vel.school.test"},
       none,
       {{verdict::failure, std::string(what) + ": имя vel.school.test не разрешается: Could not resolve host: "
                                               "vel.school.test"}}},
      {"refused",
       {.resolved = true, .failure = "Ошибка выполнения запроса: Connection refused"},
       none,
       {{verdict::ok, std::string(what) + ": имя vel.school.test разрешается"},
        {verdict::failure, "  TCP-соединение с vel.school.test:443 не установлено: Connection refused"}}},
      {"impostor",
       {.resolved = true, .address = "10.0.0.9", .connected = true, .failure = "Ошибка выполнения запроса: pin"},
       pinned,
       {{verdict::ok, std::string(what) + ": имя vel.school.test разрешается в 10.0.0.9"},
        {verdict::ok, "  TCP-соединение с 10.0.0.9:443 установлено"},
        {verdict::failure, "  TLS-соединение с vel.school.test не установлено: pin"}}},
      {"verified",
       {.resolved = true, .address = "10.0.0.9", .connected = true, .secured = true},
       pinned,
       {{verdict::ok, std::string(what) + ": имя vel.school.test разрешается в 10.0.0.9"},
        {verdict::ok, "  TCP-соединение с 10.0.0.9:443 установлено"},
        {verdict::ok, "  TLS-соединение установлено, сервер проверен: открытый ключ сервера (закреплённых ключей: 1)"}}},
      {"not verified",
       {.resolved = true, .address = "10.0.0.9", .connected = true, .secured = true},
       none,
       {{verdict::ok, std::string(what) + ": имя vel.school.test разрешается в 10.0.0.9"},
        {verdict::ok, "  TCP-соединение с 10.0.0.9:443 установлено"},
        {verdict::ok, "  TLS-соединение установлено (сертификат сервера не проверяется)"}}},
      {"verification unusable",
       {.failure = "Ошибка выполнения запроса: проверка сервера настроена с ошибкой: x"},
       {.ca_file = "/x", .problem = "x"},
       {{verdict::failure, std::string(what) + " (vel.school.test:443): соединение не проверялось, проверка сервера "
                                               "настроена с ошибкой"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Host and port are the same for every case; only the probe and the verification vary.
    EXPECT_EQ(agent::check_connection(what, "vel.school.test", 443, c.probe, c.verification), c.expected);
  }
}

// TZ is set to UTC and tzset is called, so the local time printed in parentheses is the same on
// every machine.
TEST(CheckActivityReport, AgeInWords) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::int64_t accepted = 1797069785;  // 12.12.2026 10:03:05 UTC
  const std::string prefix = "Последний полный отчёт об активности сервер принял ";
  const std::string when = " назад (12.12.2026 10:03)";
  // later is the number of seconds from acceptance to "now". A negative value, with the clock
  // behind, still reads as under a minute.
  const struct {
    const char* label;
    std::int64_t later;
    check_line expected;
  } cases[] = {
      {"just now", 59, {verdict::ok, prefix + "меньше минуты" + when}},
      {"clock behind the file", -30, {verdict::ok, prefix + "меньше минуты" + when}},
      {"minutes", 3600 - 1, {verdict::ok, prefix + "59 мин" + when}},
      {"an hour", 3600, {verdict::ok, prefix + "1 ч 0 мин" + when}},
      {"hours and minutes", 2 * 3600 + 5 * 60 + 30, {verdict::ok, prefix + "2 ч 5 мин" + when}},
      {"days and hours", 3 * 86400 + 4 * 3600 + 59, {verdict::ok, prefix + "3 дн 4 ч" + when}},
      {"five days and the hour a running agent may take", 5 * 86400 + 3600, {verdict::ok, prefix + "5 дн 1 ч" + when}},
      {"beyond that",
       5 * 86400 + 3601,
       {verdict::note, prefix + "5 дн 1 ч" + when +
                           ": дольше пяти дней, устройство было выключено или отчёты не доходят до сервера"}},
  };
  // Finer units are dropped at each size. 2*3600+5*60+30 = 7530 s shows as "2 ч 5 мин", losing the
  // 30 s. 3 days 4 h 59 s shows as "3 дн 4 ч". Exactly 5 days plus 3600 s is still ok. One second
  // more turns the line into a note with the reason appended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(agent::check_activity_report(accepted, accepted + c.later), c.expected);
  }
  // With no acceptance recorded, the result is a fixed note whatever the current time.
  EXPECT_EQ(agent::check_activity_report(std::nullopt, accepted),
            (check_line{verdict::note, "Отчёт об активности устройства сервер ещё не принимал"}));
}

}  // namespace
