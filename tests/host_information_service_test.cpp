/*
 * Tests for the service that uploads a device's inventory. Its send() reads the hostname, the DMI
 * serial, a device_id from the configured tool and the bytes of /etc/luminv, builds a JSON body
 * and posts it to the device-details path of the dev server. A stored fingerprint of the last
 * accepted body lets it skip unchanged inventories. start() runs a loop whose pauses go through an
 * injected sleeper and random source, so tests can record waits and draws and end the loop. Each
 * test compares only the service's own log records, exactly and in order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev_server_fixture.h"
#include "fixed_random.h"
#include "fixtures.h"
#include "helpers/fingerprint.h"
#include "helpers/settings_helper.h"
#include "helpers/sleeper.h"
#include "models/host_information_request.h"
#include "recording_sleeper.h"
#include "services/host_information_service.h"
#include "syslog_capture.h"

namespace {

using devserver::response;
using services::host_information_service;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::captured_log;
using testing_support::file_exists;
using testing_support::fixed_random;
using testing_support::log_record;
using testing_support::read_file;
using testing_support::recording_sleeper;
using testing_support::set_file;
using testing_support::write_file;
using namespace std::chrono_literals;

using testing_support::kDeviceId;
// Removing this file makes send() return 1 without a request; registering_sleeper writes kDeviceId
// into it to register the device mid-loop.
constexpr const char* kRegistrationFile = "/etc/zaz-aradud-edera/registration";
// Holds the fingerprint of the last accepted body. It is written only when the server accepts: a
// 500 leaves the earlier value and a lost response leaves no file.
constexpr const char* kHashFile = "/etc/luminv.md5";
const std::string kDetailsPath = std::string("/vel/api/devices/") + kDeviceId + "/device-details";
// The full URL, with scheme and port 443, appears inside the failure warnings, so the expected
// messages are built from it.
const std::string kDetailsUrl = "https://vel.school.test:443" + kDetailsPath;
// The inventory of the device set up below; the tool stub reports device_id 17.
constexpr const char* kBody = R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":17,"luminv":"YWJj"})";

// Filtering by the service prefix keeps log lines of the server fixture or settings code out of
// the exact comparisons below.
std::vector<log_record> own_records() { return captured_log().records("[host_information_service]"); }

// Logged at LOG_INFO after every loop attempt, ending with that attempt's send() result, for
// example 500 for a rejected upload.
std::string cycle_message(int result) {
  return "[host_information_service]: Отправка информации об устройстве завершена. Следующая отправка через 12 "
         "часов. Результат: " +
         std::to_string(result);
}

class HostInformation : public testing_support::server_test {
 protected:
  // Names the tool in the configuration, so send() runs the trel5connect stub;
  // HostInformationWithoutTool drops this line.
  std::string extra_config() const override { return "trel5connect=trel5connect\n"; }

  // Base setup runs first so that the server and configuration exist before the host facts and
  // default answer are set. Settings are loaded before the log is cleared, so anything their
  // loading logs is dropped.
  void SetUp() override {
    server_test::SetUp();
    testing_support::shell("hostname ws-12");
    write_file("/run/dmi/id/product_serial", "SN1\n");
    set_file("/etc/luminv", "abc");
    // One default response, which counts as acceptance, so tests that only call send() get result
    // 0.
    server.answer("POST", kDetailsPath, {{}});
    (void)helpers::settings_helper::get_conf();
    captured_log().clear();
  }

  // Bodies of the POSTs to the details path, in the order they were sent.
  std::vector<std::string> sent_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server.requests("POST", kDetailsPath)) bodies.push_back(request->body);
    return bodies;
  }

  host_information_service service;
};

// The stored fingerprint decides whether a request is made at all. The answer decides the result:
// 0 on acceptance, the HTTP status on rejection, -1 when no complete response arrives, whose
// warning reports code 0.
TEST_F(HostInformation, ServerAnswers) {
  const std::string fingerprint = helpers::fingerprint(kBody);
  const struct {
    const char* label;
    const char* stored;               // fingerprint before the attempt; nullptr: no file
    std::optional<response> answer;  // nullopt: nothing may be sent
    int result;
    const char* stored_after;  // nullptr: no file
    std::vector<log_record> logged;
  } cases[] = {
      {"first upload accepted", nullptr, response{}, 0, fingerprint.c_str(), {}},
      {"changed inventory accepted", "123", response{.body = "ignored"}, 0, fingerprint.c_str(), {}},
      {"unchanged inventory", fingerprint.c_str(), std::nullopt, 0, fingerprint.c_str(),
       {{LOG_INFO, "[host_information_service]: Данные в /etc/luminv не изменились"}}},
      {"500", "123", response{.status = 500}, 500, "123",
       {{LOG_WARNING, std::string("[host_information_service]: Не удалось отправить запрос на сервер [") +
                          kDetailsUrl + "]. Код [500] Сообщение []"}}},
      {"no response", nullptr, response{.body = R"({"accepted":true})", .truncate = true}, -1, nullptr,
       {{LOG_WARNING, std::string("[host_information_service]: Не удалось отправить запрос на сервер [") +
                          kDetailsUrl + "]. Код [0] Сообщение []"}}},
  };
  // The same key is expected in both the Authorization and X-API-KEY headers.
  const std::string api_key = helpers::settings_helper::get_vel_settings().api_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A null value removes the file, as the table comments state.
    set_file(kHashFile, c.stored);
    server.clear();
    // A case with no answer registers none, so the IsEmpty check catches any request the service
    // makes anyway.
    if (c.answer) server.answer("POST", kDetailsPath, {*c.answer});
    captured_log().clear();

    EXPECT_EQ(service.send(), c.result);

    const auto requests = server.requests("POST", kDetailsPath);
    if (c.answer) {
      ASSERT_EQ(requests.size(), 1U);
      EXPECT_EQ(requests[0]->body, kBody);
      EXPECT_EQ(requests[0]->header("Authorization"), api_key);
      EXPECT_EQ(requests[0]->header("X-API-KEY"), api_key);
      EXPECT_EQ(requests[0]->header("Content-Type"), "application/json");
    } else {
      EXPECT_THAT(requests, IsEmpty());
    }
    if (c.stored_after != nullptr) {
      EXPECT_EQ(read_file(kHashFile), c.stored_after);
    } else {
      EXPECT_FALSE(file_exists(kHashFile));
    }
    EXPECT_EQ(own_records(), c.logged);
  }
}

// device_id may be a JSON number or a string with leading digits. Anything else, or a value
// outside the 32-bit signed range, is sent as 0 with a warning. A failing tool's code is the raw
// wait status: exit 3 shows as 768, which is 3 * 256.
TEST_F(HostInformation, ToolIdentifier) {
  const std::string not_sent = "[host_information_service]: Trel5Id передан не будет.";
  const struct {
    const char* label;
    const char* output;
    int exit_status;
    int id;
    std::vector<log_record> logged;
  } cases[] = {
      {"a number", R"({"device_id": 17, "name": "ws-12"})", 0, 17, {}},
      {"a negative number", R"({"device_id":-5})", 0, -5, {}},
      {"a quoted number", R"({"device_id": "42"})", 0, 42, {}},
      {"digits before other text", R"({"device_id": "42abc"})", 0, 42, {}},
      {"largest 32-bit number", R"({"device_id": 2147483647})", 0, 2147483647, {}},
      {"no device_id", R"({"name": "ws-12"})", 0, 0,
       {{LOG_WARNING, "[host_information_service]: Trel5Id не является числом: []. Будет передан 0"}}},
      {"a word", R"({"device_id": "abc"})", 0, 0,
       {{LOG_WARNING, "[host_information_service]: Trel5Id не является числом: [abc]. Будет передан 0"}}},
      {"beyond 32 bits", R"({"device_id": 2147483648})", 0, 0,
       {{LOG_WARNING, "[host_information_service]: Trel5Id вне допустимого диапазона: [2147483648]. Будет передан 0"}}},
      {"tool failing", "no inventory service\n", 3, 0,
       {{LOG_WARNING, "[host_information_service]: Ошибка при получении результатов trel5connect. Код [768]. "
                      "Сообщение [no inventory service\n]"},
        {LOG_WARNING, not_sent}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::set_stub("trel5connect", c.output, c.exit_status);
    set_file(kHashFile, nullptr);
    server.clear();
    captured_log().clear();

    // Problems with the identifier only warn and never stop the upload, so every case returns 0.
    EXPECT_EQ(service.send(), 0);
    EXPECT_THAT(sent_bodies(), ElementsAre(R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":)" +
                                           std::to_string(c.id) + R"(,"luminv":"YWJj"})"));
    EXPECT_EQ(own_records(), c.logged);
  }
  // Every call the stub saw had the single argument -info.
  EXPECT_THAT(testing_support::stub_calls("trel5connect"), testing::Each(std::string("-info")));
}

// A missing serial and a missing inventory file each become an empty string, with one warning
// each: the serial's first.
TEST_F(HostInformation, MissingPiecesAreSentEmpty) {
  testing_support::remove_path("/run/dmi/id/product_serial");
  set_file("/etc/luminv", nullptr);
  EXPECT_EQ(service.send(), 0);
  EXPECT_THAT(sent_bodies(), ElementsAre(R"({"hostname":"ws-12","serialNumber":"","trel5Id":17,"luminv":""})"));
  EXPECT_EQ(own_records(),
            (std::vector<log_record>{
                {LOG_WARNING, "[host_information_service]: Отсутствует серийный номер устройства."},
                {LOG_WARNING, "[host_information_service]: Файл [/etc/luminv] не найден"},
            }));
}

// Bytes 61 00 FF 0A encode as YQD/Cg==, so NUL and high bytes survive the JSON body.
TEST_F(HostInformation, InventoryBytesTravelInBase64) {
  write_file("/etc/luminv", std::string("a\0\xff\n", 4));
  EXPECT_EQ(service.send(), 0);
  EXPECT_THAT(sent_bodies(),
              ElementsAre(R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":17,"luminv":"YQD/Cg=="})"));
}

// A hostname failure stops send() before any request, returns the tool's raw status (exit 2 gives
// 512) and writes no fingerprint.
TEST_F(HostInformation, FailingHostnameSendsNothing) {
  testing_support::override_tool("hostname", "#!/bin/sh\necho 'hostname: cannot read'\nexit 2\n");
  EXPECT_EQ(service.send(), 512);
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(own_records(), (std::vector<log_record>{{LOG_WARNING, "[host_information_service]: Ошибка при получении "
                                                                   "hostname. Код [512]. Сообщение [hostname: cannot "
                                                                   "read\n]"}}));
  EXPECT_FALSE(file_exists(kHashFile));
}

TEST_F(HostInformation, UnregisteredDevice) {
  testing_support::remove_path(kRegistrationFile);
  EXPECT_EQ(service.send(), 1);
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(own_records(), (std::vector<log_record>{{LOG_WARNING, "[host_information_service]: Устройство не "
                                                                   "зарегистрировано. Отправка информации об "
                                                                   "устройстве невозможна."}}));
}

// The service path is appended to the scheme, host, port and /vel/api/ prefix from the settings.
TEST_F(HostInformation, Url) {
  EXPECT_EQ(service.get_url("devices/x/device-details"),
            "https://vel.school.test:443/vel/api/devices/x/device-details");
}

// A sleeper that stops at its first pause shows that start() sends nothing before its first wait.
TEST_F(HostInformation, NothingIsSentForFifteenMinutes) {
  recording_sleeper pauses(0);
  host_information_service looping(pauses);
  looping.start();
  EXPECT_THAT(server.requests(), IsEmpty());
}

// Devices switched on together must not send their inventories in the same
// second: the first attempt comes 15 minutes and a phase over 15 more after
// the start, said once at LOG_DEBUG.
TEST_F(HostInformation, FirstAttemptFifteenToThirtyMinutesAfterStart) {
  const struct {
    double draw;
    long seconds;
  } cases[] = {{0.0, 901}, {0.5, 1350}, {1.0, 1800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    captured_log().clear();
    fixed_random random(c.draw);
    EXPECT_EQ(services::host_information_first_wait(random), std::chrono::seconds(c.seconds));
    // Exactly one draw is made for the first wait.
    EXPECT_EQ(random.ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 900}}));

    recording_sleeper first(1);  // the pause after the first attempt ends the loop
    host_information_service looping(first, {}, services::state_paths(), random);
    looping.start();
    EXPECT_THAT(first.plain_seconds(), ElementsAre(c.seconds));
    const auto logged = own_records();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], (log_record{LOG_DEBUG, "[host_information_service]: Первая отправка через " +
                                                    std::to_string(c.seconds) + " с"}));
  }
}

// Registers the device during its first wait for registration.
class registering_sleeper final : public helpers::sleeper {
 public:
  explicit registering_sleeper(std::size_t stop_after) : recorder(stop_after) {}
  bool sleep(std::chrono::seconds duration) override { return recorder.sleep(duration); }
  // The registration file is written before the pause is recorded, so the check after this wait
  // finds the device registered and only one unregistered pause and warning occur.
  bool sleep_unregistered(std::chrono::seconds duration) override {
    write_file(kRegistrationFile, kDeviceId);
    return recorder.sleep_unregistered(duration);
  }
  recording_sleeper recorder;
};

// The first attempt finds no registration and waits 60 s without a draw. Later attempts get a 500,
// then acceptance, then an unchanged inventory. Each 12-hour pause is drawn from 38880 to 47520,
// which is 43200 plus or minus 10 %, and the 0.5 draw lands on 43200.
TEST_F(HostInformation, LoopPauses) {
  testing_support::remove_path(kRegistrationFile);
  server.answer("POST", kDetailsPath, {{.status = 500}, {}});
  registering_sleeper pauses(4);
  fixed_random midpoint(0.5);
  host_information_service looping(pauses, {}, services::state_paths(), midpoint);
  looping.start();
  // The midpoint draws: 15 minutes and half of 15 more, then 12 hours, which
  // take ±10 % without a phase of their own.
  using kind = recording_sleeper::kind;
  EXPECT_THAT(pauses.recorder.pauses(), ElementsAre(recording_sleeper::pause{kind::plain, 1350s},
                                                    recording_sleeper::pause{kind::unregistered, 60s},
                                                    recording_sleeper::pause{kind::plain, 43200s},
                                                    recording_sleeper::pause{kind::plain, 43200s}));
  using range = std::pair<std::int64_t, std::int64_t>;
  EXPECT_THAT(midpoint.ranges(), ElementsAre(range{1, 900}, range{38880, 47520}, range{38880, 47520},
                                             range{38880, 47520}));
  EXPECT_EQ(sent_bodies().size(), 2U);  // the third attempt finds the inventory unchanged
  EXPECT_EQ(read_file(kHashFile), helpers::fingerprint(kBody));
  std::vector<std::string> infos;
  for (const auto& record : own_records()) {
    if (record.severity == LOG_INFO) infos.push_back(record.text);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{cycle_message(500), cycle_message(0),
                                             "[host_information_service]: Данные в /etc/luminv не изменились",
                                             cycle_message(0)}));
  EXPECT_EQ(captured_log().count(LOG_WARNING, "[host_information_service]: Устройство не зарегистрировано. Отправка "
                                              "информации об устройстве невозможна."),
            1U);
}

// An attempt that throws must not end the thread: the inventory would never be sent again.
TEST_F(HostInformation, LoopOutlivesAnAttemptThatThrows) {
  class throwing final : public host_information_service {
   public:
    using host_information_service::host_information_service;
    int send() override { throw std::runtime_error("boom"); }
  };
  recording_sleeper pauses(3);
  fixed_random highest(1.0);
  throwing looping(pauses, {}, services::state_paths(), highest);
  looping.start();
  // A draw of 1.0 takes the top of each range: 900 + 900 = 1800 for the first wait, then 47520.
  EXPECT_THAT(pauses.plain_seconds(), ElementsAre(1800, 47520, 47520));
  const log_record phase{LOG_DEBUG, "[host_information_service]: Первая отправка через 1800 с"};
  const log_record thrown{LOG_ERR, "[host_information_service]: Непредвиденная ошибка: boom"};
  // Each throw is logged at LOG_ERR with the exception's message, and the loop goes on to the next
  // pause.
  EXPECT_EQ(own_records(), (std::vector<log_record>{phase, thrown, thrown, thrown}));
}

class HostInformationWithoutTool : public HostInformation {
 protected:
  std::string extra_config() const override { return {}; }
};

// Without a tool path the identifier is 0, one LOG_ERR is logged and the stub is never run, yet
// the upload still succeeds.
TEST_F(HostInformationWithoutTool, SendsIdentifierZero) {
  EXPECT_EQ(service.send(), 0);
  EXPECT_THAT(sent_bodies(), ElementsAre(R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":0,"luminv":"YWJj"})"));
  EXPECT_EQ(own_records(),
            (std::vector<log_record>{{LOG_ERR, "[host_information_service]: Path for trel5connect is empty!\n"}}));
  EXPECT_THAT(testing_support::stub_calls("trel5connect"), IsEmpty());
}

// The fields keep this order, a quote in the hostname is escaped and a negative identifier is
// written as a bare number.
TEST(HostInformationRequest, WireForm) {
  EXPECT_EQ(models::to_json(models::host_information_request{"ws-12", "SN1", 42, "YWJj"}),
            R"({"hostname":"ws-12","serialNumber":"SN1","trel5Id":42,"luminv":"YWJj"})");
  EXPECT_EQ(models::to_json(models::host_information_request{"a\"b", "", -7, ""}),
            R"({"hostname":"a\"b","serialNumber":"","trel5Id":-7,"luminv":""})");
}

}  // namespace
