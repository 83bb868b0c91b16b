#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev_server_fixture.h"
#include "fixed_random.h"
#include "fixtures.h"
#include "helpers/settings_helper.h"
#include "helpers/sleeper.h"
#include "models/registration_request.h"
#include "recording_sleeper.h"
#include "services/registration_service.h"
#include "syslog_capture.h"

namespace {

using devserver::response;
using services::registration_service;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::captured_log;
using testing_support::file_exists;
using testing_support::log_record;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

constexpr const char* kRegisterPath = "/vel/api/devices/register";
constexpr const char* kRegistrationFile = "/etc/zaz-aradud-edera/registration";
constexpr const char* kMacFile = "/etc/zaz-aradud-edera/mac";
constexpr const char* kUuid = "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2b";

// The request of the device set up below: the test bed's only interface is the
// loopback, so there is no built-in MAC and the server is reached over 127.0.0.1.
constexpr const char* kBody =
    R"({"mac":"00:00:00:00:00:00","macAddresses":[],"ip":"127.0.0.1","type":"laptop",)"
    R"("manufacturer":"Edera Systems","productName":"EduBook 14","biosUuid":"4c4c4544-0042-3510-8052-b4c04f564433",)"
    R"("serialNumber":"SN-0042","SKUNumber":"EB14-RU","family":"EduBook","version":"12",)"
    R"("agentOkrvVersion":"localqqlauncher 2.4.1\n","distributionVersion":"DE=lum-d-12\n"})";

std::vector<log_record> own_records() { return captured_log().records("[registration_service]"); }

log_record debug_body() {
  return {LOG_DEBUG, std::string("[registration_service]: registration request body: ") + kBody};
}

class Registration : public testing::Test {
 protected:
  void SetUp() override { set_up(); }

  void set_up(std::string_view config = {}) {
    testing_support::provision_device(config);
    testing_support::set_file("/etc/os-release", "NAME=\"Lum\"\nVERSION=\"12\"\n");
    const std::pair<const char*, const char*> dmi[] = {
        {"sys_vendor", "Edera Systems\n"},   {"product_name", "EduBook 14\n"},
        {"product_uuid", "4c4c4544-0042-3510-8052-b4c04f564433\n"},
        {"product_serial", "SN-0042\n"},     {"product_sku", "EB14-RU\n"},
        {"product_family", "EduBook\n"},     {"chassis_type", "9\n"},
    };
    for (const auto& [name, value] : dmi) write_file(std::string("/run/dmi/id/") + name, value);
    ASSERT_TRUE(server.start(testing_support::kCertificate, testing_support::kPrivateKey)) << server.last_error();
    (void)helpers::settings_helper::get_conf();
    captured_log().clear();
  }

  std::vector<devserver::request_ptr> registrations() const { return server.requests("POST", kRegisterPath); }

  devserver::dev_server server;
  registration_service service;
};

TEST_F(Registration, ServerAnswers) {
  const struct {
    const char* label;
    response answer;
    const char* stored;  // nullptr: nothing stored
    std::vector<log_record> after_body;
  } cases[] = {
      {"500", {.status = 500, .body = "internal"}, nullptr,
       {{LOG_ERR, "[registration_service]: Ошибка при обращении к серверу. Код: 500. Ошибка: internal"}}},
      {"201 with a valid identifier", {.status = 201, .body = kUuid}, nullptr,
       {{LOG_ERR, std::string("[registration_service]: Ошибка при обращении к серверу. Код: 201. Ошибка: ") + kUuid}}},
      {"quoted identifier", {.body = std::string("\"") + kUuid + "\""}, kUuid, {}},
      {"bare upper-case identifier", {.body = "3F2C8A10-5B7E-4C1D-9A2B-0C4D6E8F1A2B"},
       "3F2C8A10-5B7E-4C1D-9A2B-0C4D6E8F1A2B", {}},
      {"nil identifier", {.body = "00000000-0000-0000-0000-000000000000"}, "00000000-0000-0000-0000-000000000000", {}},
      {"quotes anywhere are dropped", {.body = std::string("\"3f2c8a10-5b7e\"-4c1d-9a2b-0c4d6e8f1a2b\"")}, kUuid, {}},
      {"trailing newline", {.body = std::string(kUuid) + "\n"}, nullptr,
       {{LOG_WARNING, std::string("[registration_service]: Ответ сервера регистрации не корректный (ожидался uuid). "
                                  "Ответ сервера: ") +
                          kUuid + "\n"}}},
      {"JSON object", {.body = R"({"id":"3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2b"})"}, nullptr,
       {{LOG_WARNING, "[registration_service]: Ответ сервера регистрации не корректный (ожидался uuid). Ответ "
                      "сервера: {id:3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2b}"}}},
      {"version digit 6", {.body = "3f2c8a10-5b7e-6c1d-9a2b-0c4d6e8f1a2b"}, nullptr,
       {{LOG_WARNING, "[registration_service]: Ответ сервера регистрации не корректный (ожидался uuid). Ответ "
                      "сервера: 3f2c8a10-5b7e-6c1d-9a2b-0c4d6e8f1a2b"}}},
      {"empty body", {.body = ""}, nullptr,
       {{LOG_WARNING,
         "[registration_service]: Ответ сервера регистрации не корректный (ожидался uuid). Ответ сервера: "}}},
      {"no response", {.body = "{\"partial\":true}", .truncate = true}, nullptr, {}},
  };
  const std::string api_key = helpers::settings_helper::get_vel_settings().api_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::remove_path(kRegistrationFile);
    testing_support::remove_path(kMacFile);
    server.clear();
    server.answer("POST", kRegisterPath, {c.answer});
    captured_log().clear();

    EXPECT_EQ(service.check_registration(), c.stored != nullptr);

    const auto sent = registrations();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]->body, kBody);
    EXPECT_EQ(sent[0]->header("Authorization"), api_key);
    EXPECT_EQ(sent[0]->header("X-API-KEY"), api_key);
    EXPECT_EQ(sent[0]->header("Content-Type"), "application/json");

    std::vector<log_record> expected{debug_body()};
    if (c.stored != nullptr) {
      EXPECT_EQ(read_file(kRegistrationFile), c.stored);
      EXPECT_EQ(read_file(kMacFile), "00:00:00:00:00:00");
      expected.push_back(
          {LOG_INFO, std::string("[registration_service]: Устройство ") + c.stored + " зарегистрировано"});
      expected.push_back(
          {LOG_INFO, "[registration_service]: Регистрационный mac адрес [00:00:00:00:00:00] записан"});
    } else {
      EXPECT_FALSE(file_exists(kRegistrationFile));
      EXPECT_FALSE(file_exists(kMacFile));
      expected.insert(expected.end(), c.after_body.begin(), c.after_body.end());
    }
    if (std::string(c.label) == "no response") {
      // The failure text of the client is not fixed; only the shape of the message.
      const auto own = own_records();
      ASSERT_EQ(own.size(), 2U);
      EXPECT_EQ(own[1].severity, LOG_ERR);
      EXPECT_THAT(own[1].text, testing::StartsWith("[registration_service]: Ошибка при обращении к серверу. Код: 0. "
                                                   "Ошибка: "));
    } else {
      EXPECT_EQ(own_records(), expected);
    }
  }
}

TEST_F(Registration, AlreadyRegisteredSendsNothing) {
  write_file(kRegistrationFile, std::string(kUuid) + "\n");
  testing_support::recording_sleeper pauses;
  registration_service looping(pauses);
  looping.start();  // returns at once
  EXPECT_THAT(pauses.pauses(), IsEmpty());
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(own_records(), ElementsAre(log_record{LOG_INFO, std::string("[registration_service]: Устройство ") +
                                                                  kUuid + " уже зарегистрировано"}));
  EXPECT_FALSE(file_exists(kMacFile));
}

TEST_F(Registration, MacListFailureFailsEvenARegisteredDevice) {
  write_file(kRegistrationFile, kUuid);
  testing_support::override_tool(
      "cat",
      "#!/bin/sh\ncase \"$*\" in */sys/class/net/*) echo 'cat: no such file'; exit 1;; esac\nexec /bin/cat \"$@\"\n");
  EXPECT_FALSE(service.check_registration());
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(own_records(),
              ElementsAre(log_record{LOG_WARNING, "[registration_service]: Не удалось получить список mac адресов"}));
}

// The identifier is stored only once it is good, and the MAC only with it.
TEST_F(Registration, IdentifierThatCannotBeStored) {
  // The configuration is loaded; without its directory no state file can be written.
  std::filesystem::remove_all("/etc/zaz-aradud-edera");
  server.answer("POST", kRegisterPath, {{.body = kUuid}});
  EXPECT_FALSE(service.check_registration());
  EXPECT_THAT(own_records(),
              ElementsAre(debug_body(),
                          log_record{LOG_WARNING, "[registration_service]: Устройство не зарегистрировано. Причина: не "
                                                  "удалось создать или записать в файл "
                                                  "/etc/zaz-aradud-edera/registration"}));
}

TEST_F(Registration, RegistrationWakesTheWaitingLoops) {
  server.answer("POST", kRegisterPath, {{.body = kUuid}});
  auto waiting = std::async(std::launch::async, [] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(helpers::real_sleeper().sleep_unregistered(60s));
    return std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(200ms);  // let the loop start waiting
  ASSERT_TRUE(service.check_registration());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_LT(waiting.get(), 30s);
}

// The minute is a period: the first wait a phase over it (the lowest draw:
// 1 s), the later ones the minute ±10 % (the lowest draw: 54 s).
TEST_F(Registration, LoopRetriesEveryMinuteUntilRegistered) {
  server.answer("POST", kRegisterPath, {{.status = 503}, {.status = 503}, {.body = kUuid}});
  testing_support::recording_sleeper pauses;
  testing_support::fixed_random lowest(0.0);
  registration_service looping(pauses, {}, services::state_paths(), lowest);
  looping.start();
  EXPECT_THAT(pauses.plain_seconds(), ElementsAre(1, 54));
  using range = std::pair<std::int64_t, std::int64_t>;
  EXPECT_THAT(lowest.ranges(), ElementsAre(range{1, 60}, range{54, 66}));
  EXPECT_EQ(captured_log().count(LOG_DEBUG, "[registration_service]: Первое повторение через 1 с (период 60 с)"), 1U);
  EXPECT_EQ(registrations().size(), 3U);
  EXPECT_EQ(read_file(kRegistrationFile), kUuid);
  EXPECT_EQ(captured_log().count(LOG_WARNING,
                                 "[registration_service]: Регистрация не прошла. Следующая попытка через 1 минут"),
            2U);
}

// An attempt that throws must not end the thread: the device would never register.
TEST_F(Registration, LoopOutlivesAnAttemptThatThrows) {
  class throwing_once final : public registration_service {
   public:
    using registration_service::registration_service;
    bool check_registration() override {
      if (calls_++ == 0) throw std::runtime_error("boom");
      return registration_service::check_registration();
    }

   private:
    int calls_ = 0;
  };
  server.answer("POST", kRegisterPath, {{.body = kUuid}});
  testing_support::recording_sleeper pauses;
  testing_support::fixed_random highest(1.0);
  throwing_once looping(pauses, {}, services::state_paths(), highest);
  looping.start();
  EXPECT_THAT(pauses.plain_seconds(), ElementsAre(60));
  EXPECT_EQ(read_file(kRegistrationFile), kUuid);
  const auto own = own_records();
  ASSERT_GE(own.size(), 2U);
  EXPECT_EQ(own[0], (log_record{LOG_ERR, "[registration_service]: Непредвиденная ошибка: boom"}));
  EXPECT_EQ(own[1], (log_record{LOG_WARNING,
                                "[registration_service]: Регистрация не прошла. Следующая попытка через 1 минут"}));
}

TEST_F(Registration, ValidateUuid) {
  EXPECT_TRUE(registration_service::validate_uuid(kUuid));
  EXPECT_TRUE(registration_service::validate_uuid("3F2C8A10-5B7E-4C1D-BA2B-0C4D6E8F1A2B"));
  EXPECT_FALSE(registration_service::validate_uuid(std::string(" ") + kUuid));
  EXPECT_FALSE(registration_service::validate_uuid("3f2c8a10-5b7e-4c1d-ca2b-0c4d6e8f1a2b"));  // variant c
  EXPECT_FALSE(registration_service::validate_uuid("3f2c8a105b7e4c1d9a2b0c4d6e8f1a2b"));
  EXPECT_FALSE(registration_service::validate_uuid(std::string(1 << 20, 'a')));
}

TEST(ValidateUuid, TestsEveryPositionOfTheLayout) {
  const struct {
    const char* label;
    std::string text;
    bool valid;
  } cases[] = {
      {"lower case", "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2b", true},
      {"upper case", "3F2C8A10-5B7E-4C1D-BA2B-0C4D6E8F1A2B", true},
      {"version 0", "3f2c8a10-5b7e-0c1d-8a2b-0c4d6e8f1a2b", true},
      {"version 5", "3f2c8a10-5b7e-5c1d-9a2b-0c4d6e8f1a2b", true},
      {"variant 0", "3f2c8a10-5b7e-4c1d-0a2b-0c4d6e8f1a2b", true},
      {"variant A", "3f2c8a10-5b7e-4c1d-Aa2b-0c4d6e8f1a2b", true},
      {"nil", "00000000-0000-0000-0000-000000000000", true},
      {"version 6", "3f2c8a10-5b7e-6c1d-9a2b-0c4d6e8f1a2b", false},
      {"version a", "3f2c8a10-5b7e-ac1d-9a2b-0c4d6e8f1a2b", false},
      {"variant 1", "3f2c8a10-5b7e-4c1d-1a2b-0c4d6e8f1a2b", false},
      {"variant C", "3f2c8a10-5b7e-4c1d-Ca2b-0c4d6e8f1a2b", false},
      {"letter g", "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2g", false},
      {"hyphen moved", "3f2c8a1-05b7e-4c1d-9a2b-0c4d6e8f1a2b", false},
      {"one character short", "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2", false},
      {"one character more", "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2bb", false},
      {"trailing line break", "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2b\n", false},
      {"zero byte", std::string("3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a2\0", 36), false},
      {"non-ASCII byte", "3f2c8a10-5b7e-4c1d-9a2b-0c4d6e8f1a\xc3\xa9", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(registration_service::validate_uuid(c.text), c.valid);
  }
}

// Many MACs and text needing escapes travel whole, in key order.
TEST(RegistrationRequest, WireForm) {
  models::registration_request request;
  request.mac = "02:00:00:0A:BC:01";
  request.macAddresses = {"02:00:00:0A:BC:01", "02:00:00:AB:CD:EF"};
  request.productName = "Edu \"Book\"\t14";
  request.distributionVersion = "DE=lum-d-12\nDE_OLD=lum-d-11\n";
  EXPECT_EQ(models::to_json(request),
            R"({"mac":"02:00:00:0A:BC:01","macAddresses":["02:00:00:0A:BC:01","02:00:00:AB:CD:EF"],"ip":"",)"
            R"("type":"","manufacturer":"","productName":"Edu \"Book\"\t14","biosUuid":"","serialNumber":"",)"
            R"("SKUNumber":"","family":"","version":"","agentOkrvVersion":"",)"
            R"("distributionVersion":"DE=lum-d-12\nDE_OLD=lum-d-11\n"})");
}

// A configuration without a register path: every attempt fails before anything is sent.
TEST(RegistrationWithoutPath, NothingIsSent) {
  testing_support::provision_device();
  write_file(testing_support::kConfigPath, "base_url=vel.school.test\nregister_path=\n");
  devserver::dev_server server;
  ASSERT_TRUE(server.start(testing_support::kCertificate, testing_support::kPrivateKey));
  captured_log().clear();
  testing_support::recording_sleeper pauses(2);
  registration_service looping(pauses);
  looping.start();
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(captured_log().count(LOG_ERR, "[registration_service]: Path for registration request is empty!\n"), 3U);
  EXPECT_FALSE(file_exists(kRegistrationFile));
}

}  // namespace
