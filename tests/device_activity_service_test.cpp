/*
 * Checks services::device_activity_service, which builds a device activity report from the test
 * bed's files, package records and tools, posts it to the monitoring endpoints of the development
 * server, and reads the next delay from the answer. The fixture sets the files in SetUp, and
 * cycle() runs get_request_data and then send, in the loop's order. A fingerprint of the full
 * report with both uptimes zeroed is kept in a hash file; while it matches and is fresh, only the
 * short uptime report goes out. The loop tests inject a recording sleeper and a fixed random
 * source to see each pause and drawn range without waiting.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dev_server_fixture.h"
#include "fixed_random.h"
#include "fixtures.h"
#include "helpers/fingerprint.h"
#include "helpers/settings_helper.h"
#include "models/device_activity_records.h"
#include "models/json_reader.h"
#include "recording_sleeper.h"
#include "services/device_activity_service.h"
#include "syslog_capture.h"

namespace {

using devserver::response;
using services::device_activity_service;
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

using testing_support::kDeviceId;
// Hash file of the default service; tests read its text and age it through its modification time.
constexpr const char* kHashFile = "/etc/device_activity.hash";
constexpr const char* kFullPath = "/lum/monitoring/api/device-activity";
constexpr const char* kUptimePath = "/lum/monitoring/api/device-activity/uptime";
constexpr const char* kFullUrl = "https://vel.school.test:443/lum/monitoring/api/device-activity";
constexpr const char* kUptimeUrl = "https://vel.school.test:443/lum/monitoring/api/device-activity/uptime";
constexpr long kArmUptime = 350735;  // the test bed's /proc/uptime
// Five days in seconds, 5 * 86400; at this age the default service's fingerprint is stale, while a
// minute less is still fresh.
constexpr long kFiveDays = 432000;
constexpr long kBuildTime = 1700000000;  // 2023-11-14T22:13:20+00:00

// What the packages of the platform contribute to the report.
struct package_fields {
  // With no package records installed each version and date is empty and the agent version keeps
  // only its ##12 suffix.
  std::string agent = R"("agentVersion":"##12","agentRelease":"","agentDate":"")";
  std::string platform =
      R"("lumIdentifyVersion":"","lumIdentifyDate":"","lumAuthVersion":"","lumAuthDate":"",)"
      R"("lumAppstoreVersion":"","lumAppstoreDate":"")";
};

// The full report of the device set up below.
std::string full_body(long agent_uptime, long arm_uptime, const std::string& update_date = "2024-05-02\\n",
                      const package_fields& packages = {}) {
  // Builds the expected report as text in the service's key order, so tests compare bytes rather
  // than parsed values. update_date is inserted already escaped because the service copies
  // /etc/lumupdfull with its line break; the uname, os-release, build and install files of SetUp
  // fill the other fields.
  return std::string(R"({"deviceId":")") + kDeviceId + R"(",)" + packages.agent +
         R"(,"agentUptime":)" + std::to_string(agent_uptime) +
         R"(,"distributionBuild":"lum-d 12.4","distributionInstall":"2024-01-02T03:04:05+03:00","armUptime":)" +
         std::to_string(arm_uptime) +
         R"(,"osName":"Linux ws-12 6.1.0-lum #1 SMP x86_64 GNU/Linux##NAME=\"Lum\"VERSION=\"12\"",)"
         R"("ip":"127.0.0.1","macAddresses":[],"deviceTypeName":"laptop",)" +
         packages.platform +
         R"(,"lumVersion":"12.4.1","lumVersionSetDate":"2024-05-01","lumVersionUpdateDate":")" + update_date +
         R"(","agentOkrvVersion":"localqqlauncher 2.4.1\n","distributionVersion":"DE=lum-d-12\n"})";
}

// Expected uptime report; its key order, armUptime first, is the one models::to_json gives an
// uptime_request.
std::string uptime_body(long agent_uptime) {
  return R"({"armUptime":)" + std::to_string(kArmUptime) + R"(,"agentUptime":)" + std::to_string(agent_uptime) +
         R"(,"deviceId":")" + kDeviceId + R"(","ip":"127.0.0.1"})";
}

// The agent's uptime in a body: seconds since this test process started.
long agent_uptime_in(const std::string& body) {
  // Returns -1 when the key is absent or no digit follows it, so a bad body fails the later
  // comparison instead of making stol throw; a value of 300 or more fails the test.
  const std::string key = R"("agentUptime":)";
  const auto at = body.find(key);
  if (at == std::string::npos || at + key.size() >= body.size() ||
      std::isdigit(static_cast<unsigned char>(body[at + key.size()])) == 0) {
    return -1;
  }
  const long seconds = std::stol(body.substr(at + key.size()));
  EXPECT_LT(seconds, 300);
  return seconds;
}

std::vector<log_record> own_records() { return captured_log().records("[device_activity_service]"); }

std::vector<std::string> own_texts(int severity) {
  std::vector<std::string> texts;
  for (auto& record : own_records()) {
    if (record.severity == severity) texts.push_back(std::move(record.text));
  }
  return texts;
}

// A cycle logs the body of the zero-uptime report it fingerprints, and a full report logs its sent
// body as a second such line.
log_record body_record(const std::string& body) {
  return {LOG_DEBUG, "[device_activity_service]: device_activity request body: " + body};
}

// Whole seconds of the modification time; a failed stat fails the test and reads as 0.
long modification_time(const char* path) {
  struct stat status {};
  EXPECT_EQ(::stat(path, &status), 0);
  return static_cast<long>(status.st_mtime);
}

// Sets access and modification time alike, which lets tests age the hash file without waiting.
void set_modification_time(const char* path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

class DeviceActivity : public testing_support::server_test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);  // the package dates are printed in the zone of the process
    server_test::SetUp();
    // The files the report reads; the chassis type file feeds deviceTypeName, which full_body
    // expects as laptop.
    set_file("/etc/os-release", "NAME=\"Lum\"\nVERSION=\"12\"\n");
    set_file("/etc/lumbuild", "lum-d 12.4\n");
    set_file("/etc/luminstall", "2024-01-02-03-04-05\n");
    set_file("/etc/lumupdver", "12.4.1\n2024-05-01\n");
    set_file("/etc/lumupdfull", "2024-05-02\n");
    write_file("/run/dmi/id/chassis_type", "9\n");
    // A fixed uname output keeps osName the same on every host.
    testing_support::override_tool("uname", "#!/bin/sh\necho 'Linux ws-12 6.1.0-lum #1 SMP x86_64 GNU/Linux'\n");
    (void)helpers::settings_helper::get_conf();
    // Cleared after the settings load, so lines logged while loading stay out of each test's
    // records.
    captured_log().clear();
  }

  // url and body come from get_request_data, result and delay, in minutes, from send.
  struct outcome {
    std::string url;
    std::string body;
    int result = 0;
    int delay = 0;
  };

  // One cycle as the loop runs it.
  outcome cycle(device_activity_service& reporter) {
    outcome out;
    EXPECT_EQ(reporter.get_request_data(kDeviceId, out.url, out.body), 0);
    out.result = reporter.send(out.url, out.body, out.delay);
    return out;
  }
  outcome cycle() { return cycle(service); }

  device_activity_service service;
};

// Package records provide the agent's version, release and build date and the platform versions
// and dates; build times print in UTC because SetUp set TZ. The full report carries the API key as
// both Authorization and X-API-KEY, and the hash file then holds the fingerprint of the same
// report with both uptimes 0.
TEST_F(DeviceActivity, FullReportWithItsPackages) {
  const testing_support::rpm_recipe packages[] = {
      {.name = "zaz-aradud-edera", .version = "1.2.3", .release = "4", .build_time = kBuildTime},
      {.name = "lum-identify", .version = "2.0", .build_time = kBuildTime + 1},
      {.name = "pam_lum-auth", .version = "3.1", .build_time = kBuildTime + 2},
      {.name = "lum_appstore", .version = "4.0.7", .build_time = kBuildTime + 3},
  };
  for (const auto& recipe : packages) testing_support::install_rpm_record(testing_support::build_rpm(recipe));
  server.answer("POST", kFullPath, {{.body = R"({"sendDelay":7})"}});
  // Cleared again so records from installing the packages do not count.
  captured_log().clear();

  const outcome sent = cycle();

  const package_fields fields{
      R"("agentVersion":"1.2.3##12","agentRelease":"4","agentDate":"2023-11-14T22:13:20+00:00")",
      R"("lumIdentifyVersion":"2.0","lumIdentifyDate":"2023-11-14T22:13:21+00:00",)"
      R"("lumAuthVersion":"3.1","lumAuthDate":"2023-11-14T22:13:22+00:00",)"
      R"("lumAppstoreVersion":"4.0.7","lumAppstoreDate":"2023-11-14T22:13:23+00:00")"};
  const std::string expected = full_body(agent_uptime_in(sent.body), kArmUptime, "2024-05-02\\n", fields);
  EXPECT_EQ(sent.url, kFullUrl);
  EXPECT_EQ(sent.body, expected);
  EXPECT_EQ(sent.result, 0);
  EXPECT_EQ(sent.delay, 7);
  const auto requests = server.requests("POST", kFullPath);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]->body, expected);
  const std::string api_key = helpers::settings_helper::get_vel_settings().api_key;
  EXPECT_EQ(requests[0]->header("Authorization"), api_key);
  EXPECT_EQ(requests[0]->header("X-API-KEY"), api_key);
  EXPECT_EQ(requests[0]->header("Content-Type"), "application/json");
  // The fingerprint is the report with both uptimes 0.
  const std::string fingerprint_body = full_body(0, 0, "2024-05-02\\n", fields);
  EXPECT_EQ(read_file(kHashFile), helpers::fingerprint(fingerprint_body));
  // The zero-uptime body is logged before the body that is sent.
  EXPECT_EQ(own_records(), (std::vector<log_record>{body_record(fingerprint_body), body_record(expected)}));
  EXPECT_THAT(captured_log().texts(LOG_WARNING), IsEmpty());
}

// One service runs through the cases in order, each block starting from the hash file and answers
// the previous one left.
TEST_F(DeviceActivity, FingerprintDecisions) {
  server.answer("POST", kFullPath, {{.body = R"({"sendDelay":1})"}});
  server.answer("POST", kUptimePath, {{.body = R"({"sendDelay":1})"}});
  const std::string fingerprint = helpers::fingerprint(full_body(0, 0));

  {
    SCOPED_TRACE("no fingerprint yet");
    const outcome sent = cycle();
    EXPECT_EQ(sent.url, kFullUrl);
    EXPECT_EQ(sent.body, full_body(agent_uptime_in(sent.body), kArmUptime));
    EXPECT_EQ(read_file(kHashFile), fingerprint);
  }
  {
    SCOPED_TRACE("only the uptimes changed, fingerprint fresh");
    // armUptime follows the first number of the test bed uptime file, cut to whole seconds: 999.5
    // gives 999.
    write_file("/run/testbed/uptime", "999.5 3.0\n");
    // Aged by 100 s so the unchanged modification time below shows that an uptime report leaves
    // the file alone.
    const long written = std::time(nullptr) - 100;
    set_modification_time(kHashFile, written);
    captured_log().clear();
    const outcome sent = cycle();
    EXPECT_EQ(sent.url, kUptimeUrl);
    const long agent = agent_uptime_in(sent.body);
    const std::string expected = R"({"armUptime":999,"agentUptime":)" + std::to_string(agent) + R"(,"deviceId":")" +
                                 kDeviceId + R"(","ip":"127.0.0.1"})";
    EXPECT_EQ(sent.body, expected);
    EXPECT_EQ(server.requests("POST", kUptimePath).back()->body, expected);
    EXPECT_EQ(modification_time(kHashFile), written);
    EXPECT_EQ(read_file(kHashFile), fingerprint);
    EXPECT_EQ(own_records(),
              (std::vector<log_record>{
                  body_record(full_body(0, 0)),
                  {LOG_INFO, "[device_activity_service]: Информация об активности не изменилась будет отослано только "
                             "время активности агента и устройства"},
                  {LOG_DEBUG, "[device_activity_service]: uptime payload fields deviceId=[" + std::string(kDeviceId) +
                                  "], ip=[127.0.0.1], agentUptime=[" + std::to_string(agent) + "], armUptime=[999]"},
                  {LOG_DEBUG, std::string("[device_activity_service]: uptime request url: ") + kUptimeUrl},
                  {LOG_DEBUG, "[device_activity_service]: uptime request body: " + expected},
              }));
    // Restores the uptime that the later blocks expect in full_body.
    write_file("/run/testbed/uptime", "350735.47 1203301.92\n");
  }
  {
    SCOPED_TRACE("fingerprint a minute short of five days old");
    set_modification_time(kHashFile, std::time(nullptr) - kFiveDays + 60);
    EXPECT_EQ(cycle().url, kUptimeUrl);
  }
  {
    SCOPED_TRACE("fingerprint five days old");
    // At five days the fingerprint counts as stale and a full report goes out.
    set_modification_time(kHashFile, std::time(nullptr) - kFiveDays);
    const outcome sent = cycle();
    EXPECT_EQ(sent.url, kFullUrl);
    EXPECT_EQ(sent.body, full_body(agent_uptime_in(sent.body), kArmUptime));
    EXPECT_GE(modification_time(kHashFile), std::time(nullptr) - 60);  // the window starts again
    // The refreshed fingerprint sends the next cycle back to the short report.
    EXPECT_EQ(cycle().url, kUptimeUrl);
  }
  {
    SCOPED_TRACE("data changed");
    // A new update date changes the fingerprint, so a full report goes out at once.
    set_file("/etc/lumupdfull", "2024-06-01\n");
    const outcome sent = cycle();
    EXPECT_EQ(sent.url, kFullUrl);
    EXPECT_EQ(sent.body, full_body(agent_uptime_in(sent.body), kArmUptime, "2024-06-01\\n"));
    EXPECT_EQ(read_file(kHashFile), helpers::fingerprint(full_body(0, 0, "2024-06-01\\n")));
  }
  {
    SCOPED_TRACE("a full report the server did not take is sent again");
    const std::string accepted = read_file(kHashFile);
    set_file("/etc/lumupdfull", "2024-07-01\n");
    // Refused with 500: send returns -1 with the 5-minute fallback delay and the accepted
    // fingerprint stays, so the next cycle sends the full report again.
    server.answer("POST", kFullPath, {{.status = 500}, {.body = R"({"sendDelay":1})"}});
    const outcome failed = cycle();
    EXPECT_EQ(failed.url, kFullUrl);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.delay, 5);
    EXPECT_EQ(read_file(kHashFile), accepted);
    const outcome again = cycle();
    EXPECT_EQ(again.url, kFullUrl);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(read_file(kHashFile), helpers::fingerprint(full_body(0, 0, "2024-07-01\\n")));
  }
  {
    SCOPED_TRACE("no response to a full report");
    set_file("/etc/lumupdfull", "2024-08-01\n");
    // A truncated answer counts as no response: the stored fingerprint stays and the full report
    // is retried.
    server.answer("POST", kFullPath, {{.body = R"({"sendDelay":1})", .truncate = true}, {.body = "{}"}});
    EXPECT_EQ(cycle().result, -1);
    EXPECT_EQ(read_file(kHashFile), helpers::fingerprint(full_body(0, 0, "2024-07-01\\n")));
    EXPECT_EQ(cycle().url, kFullUrl);
  }
  {
    SCOPED_TRACE("status 200 with an unreadable answer: the server took the report");
    set_file("/etc/lumupdfull", "2024-09-01\n");
    // Status 200 alone is enough to store the fingerprint, although the unreadable body makes send
    // return -1 with delay 5.
    server.answer("POST", kFullPath, {{.body = "accepted"}});
    const outcome sent = cycle();
    EXPECT_EQ(sent.result, -1);
    EXPECT_EQ(sent.delay, 5);
    EXPECT_EQ(read_file(kHashFile), helpers::fingerprint(full_body(0, 0, "2024-09-01\\n")));
    EXPECT_EQ(cycle().url, kUptimeUrl);
  }
  {
    SCOPED_TRACE("uptime reports never touch the fingerprint");
    const long written = std::time(nullptr) - 1000;
    set_modification_time(kHashFile, written);
    // Even a failed uptime report keeps the hash file's modification time.
    server.answer("POST", kUptimePath, {{.status = 500}});
    EXPECT_EQ(cycle().url, kUptimeUrl);
    EXPECT_EQ(modification_time(kHashFile), written);
  }
}

// With the hash path in a directory that does not exist, each cycle sends a full report, succeeds
// and warns that the hash could not be written; nothing is stored, so the second cycle is full
// again, and the default hash file is never created.
TEST_F(DeviceActivity, FingerprintThatCannotBeStored) {
  device_activity_service reporter("/run/no-such-directory/device_activity.hash", 86400);
  server.answer("POST", kFullPath, {{.body = R"({"sendDelay":1})"}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    captured_log().clear();
    const outcome sent = cycle(reporter);
    EXPECT_EQ(sent.url, kFullUrl);
    EXPECT_EQ(sent.result, 0);
    EXPECT_TRUE(captured_log().contains(
        LOG_WARNING,
        "[device_activity_service]: Не удалось записать хэш по пути [/run/no-such-directory/device_activity.hash]"));
  }
  EXPECT_FALSE(file_exists(kHashFile));
}

// Delay rules of send: a sendDelay of 1 to 60 is used as given; one out of range, absent or null,
// or an answer of null or an empty array, keeps result 0 with delay 5. A body from_json cannot
// read gives -1 and an error line; an HTTP failure gives -1 and a warning with the status, 0 when
// no response came.
TEST_F(DeviceActivity, ServerAnswers) {
  const struct {
    const char* label;
    response answer;
    int result;
    int delay;
    const char* warning;  // the whole LOG_WARNING text, or nullptr
  } cases[] = {
      {"sendDelay 1", {.body = R"({"sendDelay":1})"}, 0, 1, nullptr},
      {"sendDelay 60", {.body = R"({"sendDelay":60,"other":"x"})"}, 0, 60, nullptr},
      {"sendDelay 0", {.body = R"({"sendDelay":0})"}, 0, 5, nullptr},
      {"sendDelay 61", {.body = R"({"sendDelay":61})"}, 0, 5, nullptr},
      {"sendDelay -3", {.body = R"({"sendDelay":-3})"}, 0, 5, nullptr},
      {"sendDelay absent", {.body = R"({"delay":10})"}, 0, 5, nullptr},
      {"sendDelay null", {.body = R"({"sendDelay":null})"}, 0, 5, nullptr},
      {"null", {.body = "null"}, 0, 5, nullptr},
      {"empty array", {.body = "[]"}, 0, 5, nullptr},
      {"not JSON", {.body = "OK"}, -1, 5, nullptr},
      {"sendDelay as text", {.body = R"({"sendDelay":"10"})"}, -1, 5, nullptr},
      {"sendDelay beyond 32 bits", {.body = R"({"sendDelay":4294967297})"}, -1, 5, nullptr},
      {"500", {.status = 500, .body = R"({"sendDelay":10})"}, -1, 5,
       "[device_activity_service]: Ошибка при отправке информация об активности устройства. Код:500"},
      {"no response", {.body = R"({"sendDelay":10})", .truncate = true}, -1, 5,
       "[device_activity_service]: Ошибка при отправке информация об активности устройства. Код:0"},
  };
  const std::string body = uptime_body(12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear();
    // Each case gets a one-entry script after clearing, so exactly one request is recorded.
    server.answer("POST", kUptimePath, {c.answer});
    captured_log().clear();
    int delay = -1;
    EXPECT_EQ(service.send(kUptimeUrl, body, delay), c.result);
    EXPECT_EQ(delay, c.delay);
    const auto requests = server.requests("POST", kUptimePath);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0]->body, body);

    std::vector<log_record> expected;
    if (c.warning != nullptr) {
      expected.push_back({LOG_WARNING, c.warning});
    } else if (c.result != 0) {
      // The expected error quotes the code and message from_json itself returns for the body, so
      // only the wording around them is fixed here.
      models::ping_response unused;
      const auto failure = models::from_json(c.answer.body, unused);
      ASSERT_TRUE(failure.has_value());
      expected.push_back({LOG_ERR,
                          "[device_activity_service]: Ошибка при десериализации ответа от сервера на запрос об "
                          "активности устройства. Код: " +
                              std::to_string(failure->code) + ". Сообщение: " + failure->message + "."});
    }
    EXPECT_EQ(own_records(), expected);
    // send alone never writes the fingerprint.
    EXPECT_FALSE(file_exists(kHashFile));
  }
}

// The first line of /etc/lumupdver is the version and the second the set date; a file with no line
// break is a bad format and leaves both empty, and a missing file is reported with the code and
// message of cat. Building the report returns 0 in every case.
TEST_F(DeviceActivity, VersionFiles) {
  const struct {
    const char* label;
    const char* lumupdver;  // nullptr: no file
    const char* version;
    const char* set_date;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"two lines", "12.4.1\n2024-05-01\n", "12.4.1", "2024-05-01", nullptr},
      {"two lines, no final break", "12.4.1\n2024-05-01", "12.4.1", "2024-05-01", nullptr},
      {"three lines", "12.4.1\n2024-05-01\nextra\n", "12.4.1", "2024-05-01", nullptr},
      {"one line with its break", "12.4.1\n", "12.4.1", "", nullptr},
      {"one line without a break", "12.4.1", "", "",
       "[device_activity_service]: Неверный формат файла /etc/lumupdver: [12.4.1]."},
      {"empty file", "", "", "", "[device_activity_service]: Неверный формат файла /etc/lumupdver: []."},
      {"no file", nullptr, "", "",
       "[device_activity_service]: Не удалось прочитать файл /etc/lumupdver. Код [256]. Сообщение [cat: "
       "/etc/lumupdver: No such file or directory\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_file("/etc/lumupdver", c.lumupdver);
    captured_log().clear();
    std::string url;
    std::string body;
    EXPECT_EQ(service.get_request_data(kDeviceId, url, body), 0);
    const auto report = nlohmann::json::parse(body);
    EXPECT_EQ(report["lumVersion"], c.version);
    EXPECT_EQ(report["lumVersionSetDate"], c.set_date);
    // The update date keeps the line break of /etc/lumupdfull.
    EXPECT_EQ(report["lumVersionUpdateDate"], "2024-05-02\n");
    const auto warnings = captured_log().texts(LOG_WARNING);
    if (c.warning == nullptr) {
      EXPECT_THAT(warnings, testing::Not(testing::Contains(testing::HasSubstr("lumupdver"))));
    } else {
      EXPECT_THAT(warnings, testing::Contains(std::string(c.warning)));
    }
  }

  // Without /etc/lumupdfull the update date is empty and a warning follows.
  set_file("/etc/lumupdfull", nullptr);
  captured_log().clear();
  std::string url;
  std::string body;
  EXPECT_EQ(service.get_request_data(kDeviceId, url, body), 0);
  EXPECT_EQ(nlohmann::json::parse(body)["lumVersionUpdateDate"], "");
  EXPECT_TRUE(captured_log().contains(LOG_WARNING,
                                      "[device_activity_service]: Не удалось прочитать файл /etc/lumupdfull. Код "
                                      "[256]. Сообщение [cat: /etc/lumupdfull: No such file or directory\n]"));
  EXPECT_THAT(server.requests(), IsEmpty());  // building a report sends nothing
}

// The server's delay, or 5 minutes after a failure, is the period: the first
// wait is a phase drawn over it (the midpoint: half of it), the later ones the
// period ±10 % (the midpoint: the period).
TEST_F(DeviceActivity, LoopPausesTheServersDelay) {
  // One full report answered with a delay of 60, then uptime reports: the first answered with 1,
  // each later one with 502, which falls back to 5 minutes.
  server.answer("POST", kFullPath, {{.body = R"({"sendDelay":60})"}});
  server.answer("POST", kUptimePath, {{.body = R"({"sendDelay":1})"}, {.status = 502}});
  // After three recorded pauses the loop ends at the next pause, so four cycles run and four
  // ranges are drawn.
  recording_sleeper pauses(3);
  fixed_random midpoint(0.5);
  device_activity_service looping("/etc/device_activity.hash", 86400, pauses, {}, helpers::system_clock(), midpoint);
  looping.start();
  // 60 minutes give a 3600 s period whose midpoint phase is 1800; then 1 minute gives 60 s, and
  // the 502 failure 5 minutes, 300 s.
  EXPECT_THAT(pauses.plain_seconds(), ElementsAre(1800, 60, 300));
  using range = std::pair<std::int64_t, std::int64_t>;
  // For example 60 s ± 6 gives 54 to 66 and 300 s ± 30 gives 270 to 330.
  EXPECT_THAT(midpoint.ranges(), ElementsAre(range{1, 3600}, range{54, 66}, range{270, 330}, range{270, 330}));
  // Said once, at LOG_DEBUG only.
  EXPECT_EQ(captured_log().count(LOG_DEBUG, "[device_activity_service]: Первое повторение через 1800 с (период 3600 с)"),
            1U);
  EXPECT_EQ(server.requests("POST", kFullPath).size(), 1U);
  EXPECT_EQ(server.requests("POST", kUptimePath).size(), 3U);
  // The failed uptime reports log only the unchanged notice, and the two sent notices quote the
  // delay in minutes.
  EXPECT_EQ(own_texts(LOG_INFO),
            (std::vector<std::string>{
                "[device_activity_service]: Ифнормация об активности устройства отослана. Следующая отправка через "
                "[60] минут.",
                "[device_activity_service]: Информация об активности не изменилась будет отослано только время "
                "активности агента и устройства",
                "[device_activity_service]: Ифнормация об активности устройства отослана. Следующая отправка через "
                "[1] минут.",
                "[device_activity_service]: Информация об активности не изменилась будет отослано только время "
                "активности агента и устройства",
                "[device_activity_service]: Информация об активности не изменилась будет отослано только время "
                "активности агента и устройства",
            }));
}

// Without the registration file no report is built: each cycle warns and asks the sleeper for a 60
// s pause of the unregistered kind, so two pauses mean three warnings and no request.
TEST_F(DeviceActivity, LoopWaitsForRegistration) {
  testing_support::remove_path("/etc/zaz-aradud-edera/registration");
  recording_sleeper pauses(2);
  device_activity_service looping("/etc/device_activity.hash", 86400, pauses);
  looping.start();
  using kind = recording_sleeper::kind;
  EXPECT_THAT(pauses.pauses(), ElementsAre(recording_sleeper::pause{kind::unregistered, std::chrono::seconds(60)},
                                           recording_sleeper::pause{kind::unregistered, std::chrono::seconds(60)}));
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(own_records(), std::vector<log_record>(3, {LOG_WARNING, "[device_activity_service]: Устройство не "
                                                                    "зарегистрировано.Информация об активности "
                                                                    "устройства не может быть отправлена"}));
}

// A cycle that throws must not end the thread: the device would fall silent.
TEST_F(DeviceActivity, LoopOutlivesACycleThatThrows) {
  // Overrides send to throw inside a cycle.
  class throwing final : public device_activity_service {
   public:
    using device_activity_service::device_activity_service;
    int send(std::string, std::string, int&) override { throw std::runtime_error("boom"); }
  };
  recording_sleeper pauses(1);
  // 1.0 picks the top of each range, so the first pause is the whole 5-minute period after the
  // failure, 300 s.
  fixed_random highest(1.0);
  throwing looping("/etc/device_activity.hash", 86400, pauses, {}, helpers::system_clock(), highest);
  looping.start();
  EXPECT_THAT(pauses.plain_seconds(), ElementsAre(300));
  // Two cycles ran, each logging the exception, so the loop caught it and went on.
  EXPECT_EQ(captured_log().count(LOG_ERR, "[device_activity_service]: Непредвиденная ошибка: boom"), 2U);
  // The fingerprint is not written when send throws, so no hash file appears.
  EXPECT_FALSE(file_exists(kHashFile));
}

// to_json escapes the quote and keeps a negative and a 64-bit uptime; from_json ignores unknown
// keys, and a null answer resets send_delay to 0 without an error.
TEST(DeviceActivityRecords, UptimeReportOrderAndPingAnswer) {
  models::uptime_request uptime{"d\"1", -2, 9000000000, "10.0.0.5"};
  EXPECT_EQ(models::to_json(uptime), R"({"armUptime":9000000000,"agentUptime":-2,"deviceId":"d\"1","ip":"10.0.0.5"})");
  models::ping_response ping;
  ping.send_delay = 99;
  EXPECT_FALSE(models::from_json(R"({"sendDelay":7,"x":[1]})", ping).has_value());
  EXPECT_EQ(ping.send_delay, 7);
  EXPECT_FALSE(models::from_json("null", ping).has_value());
  EXPECT_EQ(ping.send_delay, 0);
}

// The loop's connection stays open between reports; one the server closed
// meanwhile is opened again, and the report goes through without a failure.
TEST_F(DeviceActivity, ReportAfterTheServerClosedTheKeptConnection) {
  // One service sends all three reports, so its kept connection is the one the server closes.
  device_activity_service reporter(kHashFile);
  int delay = 0;
  EXPECT_EQ(reporter.send(kUptimeUrl, uptime_body(1), delay), 0);
  EXPECT_EQ(reporter.send(kUptimeUrl, uptime_body(2), delay), 0);
  // The development server closes a connection that stayed idle for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(reporter.send(kUptimeUrl, uptime_body(3), delay), 0);

  const auto requests = server.requests("POST", kUptimePath);
  ASSERT_EQ(requests.size(), 3u);
  // The same client port shows the second report reused the first one's connection.
  EXPECT_EQ(requests[1]->remote_port, requests[0]->remote_port);
  EXPECT_EQ(requests[2]->body, uptime_body(3));
  // Reopening the connection is silent: no warning and no error.
  EXPECT_THAT(own_texts(LOG_WARNING), IsEmpty());
  EXPECT_THAT(own_texts(LOG_ERR), IsEmpty());
}

}  // namespace
