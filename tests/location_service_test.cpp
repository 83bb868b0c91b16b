#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev_server_fixture.h"
#include "fixtures.h"
#include "models/json_reader.h"
#include "models/location_response.h"
#include "services/location_service.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::captured_log;
using testing_support::file_exists;
using testing_support::log_record;
using testing_support::read_file;
using testing_support::stub_calls;
using testing_support::write_file;

constexpr const char* kLocationPath = "/vel/location";
constexpr const char* kSchoolInfoDir = "/var/lum-all";
constexpr const char* kSchoolInfoPath = "/var/lum-all/school_info";
constexpr const char* kSyslogNgPath = "/etc/sysconfig/syslog-ng";

const log_record kInfoWritten{LOG_INFO, "[location_service]: Информация о расположении успешно записана"};
const log_record kSyslogUpdated{LOG_INFO, "[location_service]: Конфигурация syslog-ng обновлена"};
const log_record kSyslogEmpty{LOG_WARNING,
                              "[location_service]: Файл конфигурации syslog-ng пуст [/etc/sysconfig/syslog-ng]"};

log_record server_found(const std::string& address) {
  return {LOG_INFO, "[location_service]: Получен адрес сервера статистики [" + address + "]"};
}

log_record no_addresses(const std::string& subnet) {
  return {LOG_WARNING, "[location_service]: Не удалось получить список адресов по подсети: [" + subnet + "]"};
}

log_record query_failed(long code, const std::string& message) {
  return {LOG_WARNING, "[location_service]: Не удалось получить информацию о расположении устройства. Код [" +
                           std::to_string(code) + "]. Сообщение [" + message + "]"};
}

// The deserialisation message carries the JSON library's own code and text.
log_record parse_failed(const std::string& body) {
  models::location_response record;
  const auto failure = models::from_json(body, record);
  if (!failure) throw std::logic_error("body parses: " + body);
  return {LOG_ERR, "[location_service]: Ошибка при десериализации модели расположения устройства. Код: " +
                       std::to_string(failure->code) + ". Сообщение: " + failure->message};
}

std::string location(const std::string& subnet) {
  return R"({"administrativeDistrict":"Северный","schoolId":1204,"school":"Школа № 12","buildingId":3,)"
         R"("address":"ул. Лесная, 5","latitude":55.75,"longitude":37.62,"deviceSubnet":")" +
         subnet + R"("})";
}

class LocationService : public testing_support::server_test {
 protected:
  static std::vector<log_record> own_log() { return captured_log().records("[location_service]"); }


  // Forgets the files, stub calls and log of a previous table row.
  static void next_row(const std::string& syslog_ng) {
    testing_support::remove_path(kSchoolInfoDir);
    testing_support::remove_path(kSyslogNgPath);
    if (!syslog_ng.empty()) write_file(kSyslogNgPath, syslog_ng);
    testing_support::reset_stubs();
    captured_log().clear();
  }

  void answer(int status, const std::string& body) {
    server.answer("GET", kLocationPath, {{.status = status, .body = body}});
  }

  services::location_service service;
};

TEST_F(LocationService, AsksWithoutAuthorizationAndStoresTheAnswerVerbatim) {
  next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
  // Spacing and member order of the server are kept: the file is not re-serialised.
  const std::string body = R"({ "deviceSubnet" : "10.12.34.0/24", "school": "Школа № 12", "extra": [1, 2] })";
  answer(200, body);
  const mode_t previous = umask(022);
  const int result = service.set_location();
  umask(previous);

  EXPECT_EQ(result, 0);
  const auto requests = server.requests("GET", kLocationPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->header("Authorization"), "");
  EXPECT_EQ(read_file(kSchoolInfoPath), body);
  struct stat directory {};
  ASSERT_EQ(stat(kSchoolInfoDir, &directory), 0);
  EXPECT_EQ(directory.st_mode & 07777, 0775u);
}

TEST_F(LocationService, StatisticsServerOfAnySubnet) {
  const struct {
    const char* label;
    std::string subnet;
    std::string server;
  } cases[] = {
      {"/24", "10.12.34.0/24", "10.12.34.20"},
      {"/25 upper half", "10.12.34.128/25", "10.12.34.20"},
      {"/20 from a host address", "172.16.5.77/20", "172.16.0.20"},
      {"/16", "10.77.200.9/16", "10.77.0.20"},
      {"/8", "10.200.3.4/8", "10.0.0.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
    answer(200, location(c.subnet));

    EXPECT_EQ(service.set_location(), 0);
    EXPECT_EQ(read_file(kSchoolInfoPath), location(c.subnet));
    EXPECT_EQ(read_file(kSyslogNgPath), "SYSLOG_NG_SERVER=" + c.server + "\n");
    EXPECT_EQ(stub_calls("systemctl"), std::vector<std::string>{"restart syslog-ng"});
    EXPECT_EQ(own_log(), (std::vector<log_record>{kInfoWritten, server_found(c.server), kSyslogUpdated}));
  }
}

TEST_F(LocationService, SyslogNgSettings) {
  const struct {
    const char* label;
    std::string before;
    std::string after;  // empty: left as it was, and syslog-ng not restarted
  } cases[] = {
      {"already forwarding there", "OPTIONS=-r\nSYSLOG_NG_SERVER=10.12.34.20\n", ""},
      {"lower case, already forwarding there", "syslog_ng_server=10.12.34.20", ""},
      {"only the old server address changes",
       "# relay 192.168.0.1, backup 10.1.1.50 and 110.1.1.5\n"
       "LISTEN=0.0.0.0\nSYSLOG_NG_SERVER=10.1.1.5\n# was 10.1.1.5 before; 10.1.1.5.\n",
       "# relay 192.168.0.1, backup 10.1.1.50 and 110.1.1.5\n"
       "LISTEN=0.0.0.0\nSYSLOG_NG_SERVER=10.12.34.20\n# was 10.12.34.20 before; 10.12.34.20.\n"},
      {"lower case assignment", "syslog_ng_server=10.1.1.5\n", "syslog_ng_server=10.12.34.20\n"},
      {"first assignment counts", "SYSLOG_NG_SERVER=10.1.1.5\nSYSLOG_NG_SERVER=10.1.1.6\n",
       "SYSLOG_NG_SERVER=10.12.34.20\nSYSLOG_NG_SERVER=10.1.1.6\n"},
      {"no assignment, final line break", "OPTIONS=-r\n", "OPTIONS=-r\nSYSLOG_NG_SERVER=10.12.34.20"},
      {"no assignment, no final line break", "OPTIONS=-r", "OPTIONS=-rSYSLOG_NG_SERVER=10.12.34.20"},
      {"assignment without an address", "SYSLOG_NG_SERVER=\n", "SYSLOG_NG_SERVER=\nSYSLOG_NG_SERVER=10.12.34.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row(c.before);
    answer(200, location("10.12.34.0/24"));
    const bool changes = !c.after.empty();

    EXPECT_EQ(service.set_location(), 0);
    EXPECT_EQ(read_file(kSyslogNgPath), changes ? c.after : c.before);
    EXPECT_EQ(stub_calls("systemctl").size(), changes ? 1u : 0u);
    std::vector<log_record> expected{kInfoWritten, server_found("10.12.34.20")};
    if (changes) expected.push_back(kSyslogUpdated);
    EXPECT_EQ(own_log(), expected);
  }
}

TEST_F(LocationService, EmptyOrMissingSyslogNgSettings) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "empty file" : "missing file");
    next_row("");
    if (present) write_file(kSyslogNgPath, "");
    answer(200, location("10.12.34.0/24"));

    EXPECT_EQ(service.set_location(), -1);
    EXPECT_EQ(file_exists(kSyslogNgPath), present);
    if (present) {
      EXPECT_EQ(read_file(kSyslogNgPath), "");
    }
    EXPECT_TRUE(stub_calls("systemctl").empty());
    EXPECT_EQ(own_log(), (std::vector<log_record>{kInfoWritten, server_found("10.12.34.20"), kSyslogEmpty}));
  }
}

TEST_F(LocationService, NoUsableSubnetStillStoresTheAnswer) {
  const struct {
    const char* label;
    std::string body;
    std::string subnet;
  } cases[] = {
      {"no subnet member", R"({"school":"Школа № 12"})", ""},
      {"null subnet", R"({"deviceSubnet":null})", ""},
      {"null body", "null", ""},
      {"address without prefix", location("10.12.34.0"), "10.12.34.0"},
      {"prefix above 32", location("10.12.34.0/33"), "10.12.34.0/33"},
      {"not an address", location("школа"), "школа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
    answer(200, c.body);

    EXPECT_EQ(service.set_location(), -1);
    EXPECT_EQ(read_file(kSchoolInfoPath), c.body);
    EXPECT_EQ(read_file(kSyslogNgPath), "SYSLOG_NG_SERVER=10.1.1.5\n");
    EXPECT_TRUE(stub_calls("systemctl").empty());
    EXPECT_EQ(own_log(), (std::vector<log_record>{kInfoWritten, no_addresses(c.subnet)}));
    EXPECT_TRUE(
        captured_log().contains(LOG_WARNING, "[network_helper]: Формат подсети [" + c.subnet + "] не корректный"));
  }
}

TEST_F(LocationService, UnusableAnswerTouchesNothing) {
  const struct {
    const char* label;
    int status;
    std::string body;
    log_record logged;
  } cases[] = {
      {"status 404", 404, location("10.12.34.0/24"), query_failed(404, "")},
      {"status 500", 500, "", query_failed(500, "")},
      {"empty body", 200, "", parse_failed("")},
      {"not JSON", 200, "<html></html>", parse_failed("<html></html>")},
      {"non-empty array", 200, "[{}]", parse_failed("[{}]")},
      {"subnet of the wrong type", 200, R"({"deviceSubnet":24})", parse_failed(R"({"deviceSubnet":24})")},
      {"school id of the wrong type", 200, R"({"schoolId":"1204","deviceSubnet":"10.12.34.0/24"})",
       parse_failed(R"({"schoolId":"1204","deviceSubnet":"10.12.34.0/24"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
    answer(c.status, c.body);

    EXPECT_EQ(service.set_location(), -1);
    EXPECT_FALSE(file_exists(kSchoolInfoDir));
    EXPECT_EQ(read_file(kSyslogNgPath), "SYSLOG_NG_SERVER=10.1.1.5\n");
    EXPECT_TRUE(stub_calls("systemctl").empty());
    EXPECT_EQ(own_log(), std::vector<log_record>{c.logged});
  }
}

TEST_F(LocationService, SchoolInfoNotWritable) {
  next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
  fs::create_directories(kSchoolInfoPath);  // a directory in its place: the replace fails
  answer(200, location("10.12.34.0/24"));

  EXPECT_EQ(service.set_location(), -1);
  EXPECT_EQ(read_file(kSyslogNgPath), "SYSLOG_NG_SERVER=10.1.1.5\n");
  EXPECT_TRUE(stub_calls("systemctl").empty());
  EXPECT_EQ(own_log(),
            (std::vector<log_record>{
                {LOG_WARNING, "[location_service]: Не удалось записать информацию о разположении устройства"}}));
}

TEST_F(LocationService, RestartFailureIsReported) {
  next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
  testing_support::set_stub("systemctl", "Failed to restart syslog-ng.service: Unit not found.\n", 5);
  answer(200, location("10.12.34.0/24"));

  EXPECT_EQ(service.set_location(), -1);
  EXPECT_EQ(read_file(kSyslogNgPath), "SYSLOG_NG_SERVER=10.12.34.20\n");
  EXPECT_EQ(stub_calls("systemctl"), std::vector<std::string>{"restart syslog-ng"});
  EXPECT_EQ(own_log(),
            (std::vector<log_record>{
                kInfoWritten, server_found("10.12.34.20"), kSyslogUpdated,
                {LOG_WARNING, "[location_service]: Ошибка при попытке перезапустить syslog-ng. Код [1280]. Сообщение "
                              "[Failed to restart syslog-ng.service: Unit not found.\n]"}}));
}

TEST_F(LocationService, NoCompleteAnswerTouchesNothing) {
  next_row("SYSLOG_NG_SERVER=10.1.1.5\n");
  server.answer("GET", kLocationPath, {{.status = 200, .body = location("10.12.34.0/24"), .truncate = true}});

  EXPECT_EQ(service.set_location(), -1);
  EXPECT_FALSE(file_exists(kSchoolInfoDir));
  const auto logged = own_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].severity, LOG_WARNING);
  EXPECT_THAT(logged[0].text, testing::StartsWith("[location_service]: Не удалось получить информацию о расположении "
                                                  "устройства. Код [0]. Сообщение [Ошибка выполнения запроса: "));
}

}  // namespace
