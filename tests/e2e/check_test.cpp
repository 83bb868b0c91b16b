// "zaz-aradud-edera --check", the real binary, as a technician runs it on a
// device: against the development server, on a healthy and on broken setups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "agent_process.h"
#include "dev_server_fixture.h"
#include "helpers/clock.h"
#include "helpers/instance_lock.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::captured_log;
using testing_support::kCertificate;
using testing_support::remove_path;
using testing_support::run_agent_binary;
using testing_support::shell;
using testing_support::write_file;

// The check's last line: this verdict goes with exit code 0, the next one with exit code 1.
constexpr const char* kHealthyVerdict = "Итог: агент может работать\n";
constexpr const char* kBrokenVerdict = "Итог: агент не может работать, исправьте строки с пометкой [ошибка]\n";
constexpr const char* kSchoolInfo =
    R"({"schoolId":1234,"school":"ГБОУ Школа № 1234","deviceSubnet":"10.12.34.0/24"})";
// Two hours and five minutes ago, and half a minute more so the words hold
// while the test runs.
constexpr std::time_t kReportAge = 2 * 3600 + 5 * 60 + 30;

// Takes the certificate's public key in DER form, hashes it with SHA-256 and base64-encodes it;
// the trailing newline of the shell output is stripped before the "sha256//" prefix is added.
std::string pin_of(const std::string& certificate) {
  std::string base64 = shell("openssl x509 -pubkey -noout -in '" + certificate +
                             "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
  while (!base64.empty() && base64.back() == '\n') base64.pop_back();
  return "sha256//" + base64;
}

// Every file under the directories, with what would show any change to it.
std::map<std::string, std::string> snapshot(std::initializer_list<const char*> roots) {
  // Maps each path to size, mode and modification time down to nanoseconds, so comparing two
  // snapshots shows any file added, removed, resized, re-permissioned or touched; lstat records
  // links themselves, and the error_code overloads keep iteration from throwing.
  std::map<std::string, std::string> files;
  for (const char* root : roots) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         it != end; it.increment(error)) {
      struct stat facts {};
      if (::lstat(it->path().c_str(), &facts) != 0) continue;
      files[it->path().string()] = std::to_string(facts.st_size) + " " + std::to_string(facts.st_mode) + " " +
                                   std::to_string(facts.st_mtim.tv_sec) + "." + std::to_string(facts.st_mtim.tv_nsec);
    }
  }
  return files;
}

class Check : public testing_support::server_test {
 protected:
  std::string extra_config() const override {
    // The CA file and the pin of that same certificate, so the check must report both the chain
    // and name check and one pinned key.
    return "trel5connect=/usr/bin/trel5connect\nlog_level=info\njobs_poll_delay=600\ntls_ca_file=" +
           std::string(kCertificate) + "\ntls_pinned_public_key=" + pin_of(kCertificate) + "\n";
  }

  void SetUp() override {
    server_test::SetUp();
    // Every test starts from a healthy device; the broken cases call healthy_device again before
    // each one.
    healthy_device();
  }

  // A device that has worked for a while: registered, bound, located, reported.
  void healthy_device() {
    testing_support::provision_device(extra_config());
    write_file("/etc/zaz-aradud-edera/registration", testing_support::kDeviceId);
    write_file("/etc/zaz-aradud-edera/mac", "52:54:00:12:34:56");
    write_file("/etc/zaz-aradud-edera/binding", "1");
    write_file("/var/lum-all/school_info", kSchoolInfo);
    write_file("/etc/device_activity.hash", "1234567890");
    // The hash file's time is set 7530 s back, 2 h 5 min 30 s, and the expected line formats this
    // same reported_at.
    reported_at = std::time(nullptr) - kReportAge;
    const utimbuf times{reported_at, reported_at};
    ASSERT_EQ(::utime("/etc/device_activity.hash", &times), 0);
    // The systemctl stub answers "active" to whatever it is asked.
    testing_support::set_stub("systemctl", "active\n");
  }

  std::time_t reported_at = 0;
};

TEST_F(Check, AHealthyDeviceIsReportedItemByItemAndNothingIsTouched) {
  const auto before = snapshot({"/etc", "/var"});
  const auto started = std::chrono::steady_clock::now();
  // The real binary runs against the live development server.
  const testing_support::finished_program run = run_agent_binary({"--check"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  EXPECT_EQ(run.exit_code(), 0) << run.out;
  // The same verification text is expected twice: once for the settings and once for the completed
  // TLS handshake.
  const std::string verified =
      "цепочка и имя сервера по файлу /run/testbed/tls/cert.pem; открытый ключ сервера (закреплённых ключей: 1)";
  EXPECT_EQ(run.out,
            "[ок]       Запущено с правами root\n"
            "[ок]       Файл настроек /etc/zaz-aradud-edera/zaz-aradud-edera.conf, параметров: 7\n"
            "[ок]         base_url = vel.school.test\n"
            "[ок]         register_path = /vel/api/devices/register\n"
            "[ок]         trel5connect = /usr/bin/trel5connect\n"
            "[ок]         log_level = info\n"
            "[ок]         jobs_poll_delay = 600: задачи запрашиваются раз в 600 с\n"
            "[ок]         Сервер проверяется: " + verified + "\n"
            "[ок]       Платформа: DE=lum-d-12\n"
            "[ок]       Прокси у службы не задан: серверы проверяются напрямую\n"
            "[ок]       Сервер задач и сервер управления: имя vel.school.test разрешается в 127.0.0.1\n"
            "[ок]         TCP-соединение с 127.0.0.1:443 установлено\n"
            "[ок]         TLS-соединение установлено, сервер проверен: " + verified + "\n"
            "[ок]       Устройство зарегистрировано, идентификатор 0f8e4a52-3c1d-4b7e-9a2f-5d6c7b8a9e01\n"
            "[ок]       Регистрационный MAC-адрес 52:54:00:12:34:56\n"
            "[ок]       Устройство привязано к школе\n"
            "[ок]       Сведения о школе: «ГБОУ Школа № 1234» (№ 1234), подсеть 10.12.34.0/24\n"
            "[ок]       Последний полный отчёт об активности сервер принял 2 ч 5 мин назад (" + helpers::local_time_text(reported_at, "%d.%m.%Y %H:%M") +
                ")\n"
            "[ок]       Служба zaz-aradud-edera.service работает\n"
            "[заметка]  Агент сейчас не работает\n"
            "[ок]       Результатов, ждущих отправки на сервер, нет\n" +
                kHealthyVerdict);
  EXPECT_EQ(run.err, "");

  // Read-only: no HTTP request reached the server (the TLS handshake above is
  // all it saw), no file changed, nothing in the agent's log.
  EXPECT_TRUE(server.requests().empty());
  // Comparing snapshots taken before and after the run shows that the check changed no file under
  // /etc or /var.
  EXPECT_EQ(snapshot({"/etc", "/var"}), before);
  // Settling first lets any late log record arrive before the log is found empty.
  captured_log().settle();
  EXPECT_TRUE(captured_log().records().empty());
  // The only service queries are the two read-only ones, in this order.
  EXPECT_EQ(testing_support::stub_calls("systemctl"),
            (std::vector<std::string>{"show -p Environment -p EnvironmentFiles zaz-aradud-edera.service",
                                      "is-active zaz-aradud-edera.service"}));
}

TEST_F(Check, BrokenSetupsFailWithTheLineThatSaysWhy) {
  const struct {
    const char* label;
    // The breaking step gets the running server so a case can stop it.
    std::function<void(devserver::dev_server&)> breaking;
    int exit_code;
    // Each line is looked for at the start of an output line, not as the whole output.
    std::vector<std::string> lines;  // among the printed lines
  } cases[] = {
      {"server unreachable", [](devserver::dev_server& running) { running.stop(); }, 1,
       {"[ошибка]     TCP-соединение с vel.school.test:443 не установлено: Failed to connect to vel.school.test "
        "port 443 after"}},
      {"an impostor's key pinned",
       [](devserver::dev_server&) {
         // A fresh self-signed key for the same server name; pinning its key instead of the real
         // one makes the real handshake fail the pin check.
         const std::string directory = testing_support::make_temp_dir("impostor");
         shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
               "/CN=vel.school.test -keyout " + directory + "/key.pem -out " + directory + "/cert.pem");
         testing_support::provision_device("tls_pinned_public_key=" + pin_of(directory + "/cert.pem") + "\n");
       },
       1, {"[ошибка]     TLS-соединение с vel.school.test не установлено: SSL: public key does not match pinned "
           "public key"}},
      {"unreadable CA file",
       [](devserver::dev_server&) { testing_support::provision_device("tls_ca_file=/etc/pki/missing.pem\n"); }, 1,
       {"[ошибка]     Проверка сервера настроена с ошибкой: файл tls_ca_file '/etc/pki/missing.pem' не читается: No "
        "such file or directory",
        "[ошибка]   Сервер задач и сервер управления (vel.school.test:443): соединение не проверялось, проверка "
        "сервера настроена с ошибкой"}},
      {"no configuration file", [](devserver::dev_server&) { remove_path(testing_support::kConfigPath); }, 1,
       {"[ошибка]   Файл настроек /etc/zaz-aradud-edera/zaz-aradud-edera.conf не читается: No such file or "
        "directory",
        "[ошибка]   Соединение с серверами не проверялось: нет настроек"}},
      {"no platform line", [](devserver::dev_server&) { write_file(testing_support::kIsoInfoPath, "VERSION=12\n"); },
       1,
       {"[ошибка]   В /var/lib/tarn-iso-info нет строки DE: агент не обращается к серверам",
        "[ошибка]   Соединение с серверами не проверялось: серверы не названы"}},
      {"no server named", [](devserver::dev_server&) { write_file(testing_support::kConfigPath, "log_level=debug\n"); },
       1, {"[ошибка]     base_url не задан: серверы не названы"}},
      {"a new device: not yet registered, bound or located",
       [](devserver::dev_server&) {
         // Removing the state files and answering "inactive" for the service turns the device into
         // a new one; exit code 0 shows that these notes do not fail the check.
         for (const char* file : {"/etc/zaz-aradud-edera/registration", "/etc/zaz-aradud-edera/mac",
                                  "/etc/zaz-aradud-edera/binding", "/var/lum-all/school_info",
                                  "/etc/device_activity.hash"}) {
           remove_path(file);
         }
         testing_support::set_stub("systemctl", "inactive\n", 3);
       },
       0,
       {"[заметка]  Устройство ещё не зарегистрировано: агент зарегистрирует его сам",
        "[заметка]  Регистрационного MAC-адреса нет (/etc/zaz-aradud-edera/mac)",
        "[заметка]  Устройство ещё не привязано к школе: агент попросит сервер привязать его",
        "[заметка]  Сведений о школе нет (/var/lum-all/school_info): агент получит их при следующем запуске",
        "[заметка]  Отчёт об активности устройства сервер ещё не принимал",
        "[заметка]  Служба zaz-aradud-edera.service не работает (inactive)"}},
      {"values the agent replaces, keys it does not know",
       [](devserver::dev_server&) {
         // log_level appears twice, once with spaces that make the key 'log_level ' unknown;
         // 'DEBUG' in upper case is not recognised, and '10s' is not taken, so the 600 s default
         // applies.
         testing_support::provision_device("log_level = debug\nlog_level=DEBUG\njobs_poll_delay=10s\n");
       },
       0,
       {"[заметка]    log_level = 'DEBUG' не распознан: журнал ведётся с уровня info",
        "[заметка]    jobs_poll_delay = '10s' неверен: задачи запрашиваются раз в 600 с",
        "[заметка]    Сертификат сервера не проверяется: нет tls_ca_file и tls_pinned_public_key",
        "[заметка]    Параметр 'log_level ' неизвестен и не используется"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting before each case undoes the previous case's damage, and the server is restarted if
    // the previous case stopped it.
    healthy_device();
    if (!server.running()) {
      ASSERT_TRUE(server.start(kCertificate, testing_support::kPrivateKey));
    }
    c.breaking(server);
    const testing_support::finished_program run = run_agent_binary({"--check"});
    EXPECT_EQ(run.exit_code(), c.exit_code) << run.out;
    for (const auto& line : c.lines) EXPECT_THAT(run.out, HasSubstr("\n" + line)) << run.out;
    // The verdict line must match the exit code: healthy for 0, broken otherwise.
    EXPECT_THAT(run.out, testing::EndsWith(c.exit_code == 0 ? kHealthyVerdict : kBrokenVerdict));
    // Even when the setup is broken, the check sends no HTTP request.
    EXPECT_TRUE(server.requests().empty());
  }
}

// Each case adds one verification line written in a way the config reader does not accept: an
// empty value, spaces around the key or '=', or the key in other letter case.
TEST_F(Check, AVerificationLineNotWrittenAsTheReaderTakesItFailsTheCheck) {
  const std::string pin = pin_of(kCertificate);
  const struct {
    std::string line;
    std::string problem;
  } cases[] = {
      {"tls_ca_file=", "значение tls_ca_file пусто"},
      {"tls_ca_file =" + std::string(kCertificate), "пробелы вокруг ключа tls_ca_file или знака '='"},
      {"tls_pinned_public_key= " + pin, "пробелы вокруг ключа tls_pinned_public_key или знака '='"},
      {"Tls_Pinned_Public_Key=" + pin, "ключ tls_pinned_public_key записан в другом регистре ('Tls_Pinned_Public_Key')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::provision_device(c.line + "\n");
    const testing_support::finished_program run = run_agent_binary({"--check"});
    EXPECT_EQ(run.exit_code(), 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\n[ошибка]     Проверка сервера настроена с ошибкой: файл настроек, строка 3: " +
                                   c.problem + "\n"));
    EXPECT_THAT(run.out, testing::EndsWith(kBrokenVerdict));
  }
  EXPECT_TRUE(server.requests().empty());
}

// Results waiting for the server, a damaged entry, and the agent that runs,
// if one does: all read, nothing changed.
TEST_F(Check, SaysWhatWaitsInTheSpoolAndWhetherAnAgentRuns) {
  const std::string spool = "/var/lib/zaz-aradud-edera/";
  for (const char* job : {"1.0.first", "2.0.second"}) {
    // Nineteen zeros before the job name make names such as 00000000000000000001.0.first.
    const std::string name = spool + "0000000000000000000" + job;
    write_file(name + ".output", std::string(1000, 'x'));
    write_file(name + ".result", R"({"version":1,"jobId":"j","deviceId":"d","status":"Выполнено","finished":1,)"
                                 R"("form":"plain","outputSize":1000,"dataSize":1000,"statusAccepted":false,)"
                                 R"("partsAccepted":0})");
  }
  // A result file cut off mid-key must be counted as a damaged entry.
  write_file(spool + "00000000000000000003.0.cut.result", R"({"version":1,"jobId)");
  // Two hours lived since the oldest was stored, by this boot's clock.
  std::string boot = testing_support::read_file("/proc/sys/kernel/random/boot_id");
  // pop_back drops the newline that ends the boot id file.
  boot.pop_back();
  const helpers::monotonic_reading now = helpers::system_clock().monotonic();
  // The clock file names this boot and the current monotonic reading, with 7230 s lived, which is
  // 2 h 0 min 30 s; the expected line gives the oldest entry's wait as 2 ч 0 мин.
  write_file(spool + "clock", R"({"boot":")" + boot + R"(","monotonic":)" + std::to_string(now.seconds) +
                                  R"(,"wall":1800000000,"lived":7230})");
  const std::vector<std::string> waiting = {
      "[заметка]  Результатов ждут отправки на сервер: 2, старейший ждёт 2 ч 0 мин, всего 2 КиБ",
      "[заметка]  Повреждённых записей в очереди результатов: 1 (отложены в сторону и удаляются через 7 дней)"};
  const auto before = snapshot({"/var/lib/zaz-aradud-edera"});
  // The check runs twice, once with no agent and once with this test process holding the instance
  // lock, so the reported PID is the test's own.
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "an agent runs" : "no agent runs");
    helpers::instance_lock lock;
    if (running) {
      ASSERT_TRUE(lock.take().ok());
    }
    const testing_support::finished_program run = run_agent_binary({"--check"});
    EXPECT_THAT(run.out, HasSubstr(running ? "\n[ок]       Агент работает (PID " + std::to_string(::getpid()) + ")\n"
                                           : std::string("\n[заметка]  Агент сейчас не работает\n")));
    for (const auto& line : waiting) EXPECT_THAT(run.out, HasSubstr("\n" + line + "\n"));
    EXPECT_THAT(run.out, testing::EndsWith(kHealthyVerdict));
  }
  // Neither run changed anything in the spool directory.
  EXPECT_EQ(snapshot({"/var/lib/zaz-aradud-edera"}), before);
}

TEST_F(Check, WithoutRootItSaysSoAndDoesNothing) {
  // setpriv runs the binary as user and group 65534 with no supplementary groups, so it runs
  // without root.
  const testing_support::finished_program run = testing_support::run_to_end(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZAZ_AGENT_BINARY, "--check"});
  EXPECT_EQ(run.exit_code(), 1);
  // Without root the check prints only the refusal and its own verdict, exits with 1, and sends no
  // request.
  EXPECT_EQ(run.out,
            "[ошибка]   Проверке нужны права root: запустите «sudo zaz-aradud-edera --check»\n"
            "Итог: проверка не выполнена\n");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
