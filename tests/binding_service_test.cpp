#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev_server_fixture.h"
#include "fixed_random.h"
#include "fixtures.h"
#include "helpers/settings_helper.h"
#include "models/binding_records.h"
#include "models/json_reader.h"
#include "recording_sleeper.h"
#include "services/binding_service.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::captured_log;
using testing_support::file_exists;
using testing_support::fixed_random;
using testing_support::log_record;
using testing_support::read_file;
using testing_support::recording_sleeper;
using testing_support::write_file;

using testing_support::kDeviceId;
constexpr const char* kRegistrationPath = "/etc/zaz-aradud-edera/registration";
constexpr const char* kBindingPath = "/etc/zaz-aradud-edera/binding";
const std::string kCheckPath = std::string("/vel/api/devices/") + kDeviceId + "/check-device-binding";
const std::string kBindPath = std::string("/vel/api/devices/") + kDeviceId + "/bind";

const std::string kNotRegistered = "[binding_service]: Устройство не зарегистрировано, привязка невозможна.";
const std::string kAlreadyBound = "[binding_service]: Устройство уже привязано к школе";
const std::string kBound = "[binding_service]: Устройство успешно привязано к школе";
const std::string kNotBound = "[binding_service]: Устройство не привязано к школе";
const std::string kWriteFailed = "[binding_service]: Произошла ошибка при установке информации о биндинге.";
const std::string kFirstRepeat = "[binding_service]: Первое повторение через ";

std::string check_failed(long code, const std::string& message) {
  return "[binding_service]: Произошла ошибка при попытке получить флаг привязки устройства. Код: " +
         std::to_string(code) + ". Сообщение: " + message + ",";
}

std::string bind_failed(long code, const std::string& text) {
  return "[binding_service]: Произошла ошибка при попытке автоматической привязки устройства. Код: " +
         std::to_string(code) + ". Сообщение: " + text + ",";
}

// The deserialisation message carries the JSON library's own code and text.
template <class Record>
std::string parse_failed(const std::string& body) {
  Record record;
  const auto failure = models::from_json(body, record);
  if (!failure) throw std::logic_error("body parses: " + body);
  return "[binding_service]: Ошибка при десериализации привязки устройства. Код: " + std::to_string(failure->code) +
         ". Сообщение:" + failure->message;
}

// Only a confirmed binding is written down.
void expect_binding_file_after(int result) {
  if (result == 0) {
    EXPECT_EQ(read_file(kBindingPath), "1");
  } else {
    EXPECT_FALSE(file_exists(kBindingPath));
  }
}

class BindingService : public testing_support::server_test {
 protected:
  static std::vector<log_record> own_log() { return captured_log().records("[binding_service]"); }


  // Forgets the binding and the log of a previous table row.
  static void next_row() {
    testing_support::remove_path(kBindingPath);
    captured_log().clear();
  }

  std::size_t requests(const char* method, const std::string& path) { return server.requests(method, path).size(); }

  static std::string api_key() { return helpers::settings_helper::get_vel_settings().api_key; }

  recording_sleeper sleeper;
  services::binding_service service{sleeper};
};

TEST_F(BindingService, UnregisteredDeviceWarnsAndSendsNothing) {
  testing_support::remove_path(kRegistrationPath);
  EXPECT_EQ(service.bind(), 1);
  EXPECT_EQ(own_log(), (std::vector<log_record>{{LOG_WARNING, kNotRegistered}}));
  EXPECT_EQ(requests("GET", kCheckPath), 0u);
  EXPECT_FALSE(file_exists(kBindingPath));
}

TEST_F(BindingService, BindingFileHoldingOneSendsNoRequest) {
  write_file(kBindingPath, "1");
  EXPECT_EQ(service.bind(), 0);
  EXPECT_EQ(own_log(), (std::vector<log_record>{{LOG_INFO, kAlreadyBound}}));
  EXPECT_EQ(requests("GET", kCheckPath), 0u);
  EXPECT_EQ(requests("POST", kBindPath), 0u);
}

TEST_F(BindingService, UnboundDeviceIsBoundWithTheApiKeyAndAnEmptyBody) {
  server.answer("GET", kCheckPath, {{.status = 200, .body = R"({"binding":false})"}});
  server.answer("POST", kBindPath, {{.status = 200, .body = R"({"bindResult":true})"}});
  ASSERT_FALSE(api_key().empty());
  EXPECT_EQ(service.bind(), 0);

  const auto checks = server.requests("GET", kCheckPath);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]->header("Authorization"), api_key());
  const auto binds = server.requests("POST", kBindPath);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]->header("Authorization"), api_key());
  EXPECT_EQ(binds[0]->body, "");
  EXPECT_EQ(read_file(kBindingPath), "1");
  EXPECT_EQ(own_log(), (std::vector<log_record>{{LOG_INFO, kBound}}));
}

TEST_F(BindingService, CheckAnswers) {
  const struct {
    const char* label;
    int status;
    std::string body;
    int result;
    bool bind_requested;
    std::vector<log_record> logged;
  } cases[] = {
      {"bound", 200, R"({"binding":true})", 0, false, {{LOG_INFO, kBound}}},
      {"bound, other members and trailing text", 200, R"({"id":7,"binding":true} tail)", 0, false,
       {{LOG_INFO, kBound}}},
      {"not bound", 200, R"({"binding":false})", 0, true, {{LOG_INFO, kBound}}},
      {"empty object", 200, "{}", 0, true, {{LOG_INFO, kBound}}},
      {"null", 200, "null", 0, true, {{LOG_INFO, kBound}}},
      {"empty array", 200, "[]", 0, true, {{LOG_INFO, kBound}}},
      {"status 500", 500, R"({"binding":true})", -1, false, {{LOG_ERR, check_failed(500, "")}}},
      {"status 404", 404, "", -1, false, {{LOG_ERR, check_failed(404, "")}}},
      {"empty body", 200, "", -1, false, {{LOG_ERR, parse_failed<models::device_binding_result>("")}}},
      {"not JSON", 200, "<html>", -1, false, {{LOG_ERR, parse_failed<models::device_binding_result>("<html>")}}},
      {"leading white space", 200, R"( {"binding":true})", -1, false,
       {{LOG_ERR, parse_failed<models::device_binding_result>(R"( {"binding":true})")}}},
      {"non-empty array", 200, R"([{"binding":true}])", -1, false,
       {{LOG_ERR, parse_failed<models::device_binding_result>(R"([{"binding":true}])")}}},
      {"unclosed object", 200, R"({"binding":true)", -1, false,
       {{LOG_ERR, parse_failed<models::device_binding_result>(R"({"binding":true)")}}},
      {"wrong type", 200, R"({"binding":"true"})", -1, false,
       {{LOG_ERR, parse_failed<models::device_binding_result>(R"({"binding":"true"})")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row();
    server.answer("GET", kCheckPath, {{.status = c.status, .body = c.body}});
    const std::size_t binds_before = requests("POST", kBindPath);

    EXPECT_EQ(service.bind(), c.result);
    EXPECT_EQ(requests("POST", kBindPath) - binds_before, c.bind_requested ? 1u : 0u);
    EXPECT_EQ(own_log(), c.logged);
    expect_binding_file_after(c.result);
  }
}

TEST_F(BindingService, BindAnswers) {
  const struct {
    const char* label;
    int status;
    std::string body;
    int result;
    std::vector<log_record> logged;
  } cases[] = {
      {"bound", 200, R"({"bindResult":true})", 0, {{LOG_INFO, kBound}}},
      {"refused", 200, R"({"bindResult":false})", -1, {{LOG_ERR, kNotBound}}},
      {"empty object", 200, "{}", -1, {{LOG_ERR, kNotBound}}},
      {"null", 200, "null", -1, {{LOG_ERR, kNotBound}}},
      {"empty array", 200, "[]", -1, {{LOG_ERR, kNotBound}}},
      // The failure text of a POST is in its body, so the log shows that.
      {"status 500", 500, "device unknown", -1, {{LOG_ERR, bind_failed(500, "device unknown")}}},
      {"empty body", 200, "", -1, {{LOG_ERR, parse_failed<models::bind_result>("")}}},
      {"not JSON", 200, "OK", -1, {{LOG_ERR, parse_failed<models::bind_result>("OK")}}},
      {"wrong type", 200, R"({"bindResult":1})", -1,
       {{LOG_ERR, parse_failed<models::bind_result>(R"({"bindResult":1})")}}},
  };
  server.answer("GET", kCheckPath, {{.status = 200, .body = R"({"binding":false})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row();
    server.answer("POST", kBindPath, {{.status = c.status, .body = c.body}});

    EXPECT_EQ(service.bind(), c.result);
    EXPECT_EQ(own_log(), c.logged);
    expect_binding_file_after(c.result);
  }
}

TEST_F(BindingService, NoCompleteAnswerIsAnError) {
  server.answer("GET", kCheckPath, {{.status = 200, .body = R"({"binding":true})", .truncate = true}});
  EXPECT_EQ(service.bind(), -1);
  const auto logged = own_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].severity, LOG_ERR);
  const std::string with_reason = check_failed(0, "Ошибка выполнения запроса: ");
  EXPECT_THAT(logged[0].text, testing::StartsWith(with_reason.substr(0, with_reason.size() - 1)));
  EXPECT_THAT(logged[0].text, testing::EndsWith(","));
  EXPECT_GT(logged[0].text.size(), with_reason.size());
  EXPECT_FALSE(file_exists(kBindingPath));
}

TEST_F(BindingService, BoundOnServerButBindingFileNotWritable) {
  // A directory in its place makes the atomic replace fail.
  fs::create_directories(kBindingPath);
  server.answer("GET", kCheckPath, {{.status = 200, .body = R"({"binding":true})"}});
  EXPECT_EQ(service.bind(), -1);
  EXPECT_EQ(own_log(), (std::vector<log_record>{{LOG_ERR, kWriteFailed}}));
}

std::vector<recording_sleeper::pause> plain(std::initializer_list<long> seconds) {
  std::vector<recording_sleeper::pause> pauses;
  for (const long s : seconds) pauses.push_back({recording_sleeper::kind::plain, std::chrono::seconds(s)});
  return pauses;
}

using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The highest draws: the first wait after a request is a phase drawn over the
// whole period, which the highest draw makes the period itself.
TEST_F(BindingService, LoopPausesByResult) {
  const struct {
    const char* label;
    void (*prepare)(devserver::dev_server&);
    std::vector<recording_sleeper::pause> pauses;
    ranges drawn;  // the phase, then the period ±10 % refused by the sleeper
  } cases[] = {
      {"not registered", [](devserver::dev_server&) { testing_support::remove_path(kRegistrationPath); },
       {{recording_sleeper::kind::unregistered, std::chrono::seconds(60)}}, {}},
      {"bound", [](devserver::dev_server&) { write_file(kBindingPath, "1"); }, plain({43200}),
       {{1, 43200}, {38880, 47520}}},
      {"error",
       [](devserver::dev_server& s) { s.answer("GET", kCheckPath, {{.status = 503, .body = ""}}); },
       plain({1800}), {{1, 1800}, {1620, 1980}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row();
    write_file(kRegistrationPath, kDeviceId);
    c.prepare(server);
    recording_sleeper first_pause(1);  // the second cycle's pause ends the loop
    fixed_random highest(1.0);
    services::binding_service loop(first_pause, {}, services::state_paths(), highest);
    loop.start();
    EXPECT_EQ(first_pause.pauses(), c.pauses);
    EXPECT_EQ(highest.ranges(), c.drawn);
  }
}

TEST_F(BindingService, LoopRetriesAnErrorAndThenOnlyReadsTheBindingFile) {
  server.answer("GET", kCheckPath,
                {{.status = 500, .body = ""}, {.status = 200, .body = R"({"binding":true})"}});
  recording_sleeper two_pauses(2);  // the third cycle's pause ends the loop
  fixed_random midpoint(0.5);
  services::binding_service loop(two_pauses, {}, services::state_paths(), midpoint);
  loop.start();

  // The phase over the 30 minutes (the midpoint: half of them), then the 12
  // hours ±10 % (the midpoint: 12 hours).
  EXPECT_EQ(two_pauses.pauses(), plain({900, 43200}));
  EXPECT_EQ(midpoint.ranges(), (ranges{{1, 1800}, {38880, 47520}, {38880, 47520}}));
  EXPECT_EQ(requests("GET", kCheckPath), 2u);
  EXPECT_EQ(own_log(), (std::vector<log_record>{{LOG_ERR, check_failed(500, "")},
                                                {LOG_DEBUG, kFirstRepeat + "900 с (период 1800 с)"},
                                                {LOG_INFO, kBound},
                                                {LOG_INFO, kAlreadyBound}}));
}

// A cycle that throws: the loop must log it and carry on after the failure pause.
class throwing_binding final : public services::binding_service {
 public:
  using binding_service::binding_service;
  int bind() override { throw std::runtime_error("файл привязки недоступен"); }
};

TEST_F(BindingService, ExceptionInACycleIsLoggedAndTheLoopGoesOn) {
  recording_sleeper one_pause(1);  // the second cycle's pause ends the loop
  fixed_random highest(1.0);
  throwing_binding loop(one_pause, {}, services::state_paths(), highest);
  loop.start();

  EXPECT_EQ(one_pause.pauses(), plain({1800}));
  const log_record thrown{LOG_ERR, "[binding_service]: Непредвиденная ошибка: файл привязки недоступен"};
  const log_record phase{LOG_DEBUG, kFirstRepeat + "1800 с (период 1800 с)"};
  EXPECT_EQ(own_log(), (std::vector<log_record>{thrown, phase, thrown}));
}

}  // namespace
