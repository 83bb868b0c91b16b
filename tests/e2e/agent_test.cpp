// The whole agent, from a device that has never met the server, against the
// development server inside the test bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "agent_process.h"
#include "dev_server_fixture.h"
#include "helpers/fingerprint.h"

namespace {

using namespace std::chrono_literals;
using testing_support::agent_process;
using testing_support::captured_log;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::stub_calls;
using testing_support::write_file;

// The id the development server is told to hand out; it must later appear in the registration
// file, in the report bodies and in the device paths.
constexpr const char* kUuid = "7d9f1c2e-5a4b-4c3d-8e2f-a1b2c3d4e5f6";
constexpr const char* kActivity = "/lum/monitoring/api/device-activity";
// Uptime reports go to this path under the activity path, and the restarted agent must use it
// instead of sending a full report.
constexpr const char* kUptime = "/lum/monitoring/api/device-activity/uptime";
const std::string kDevicePath = std::string("/vel/api/devices/") + kUuid;

class Agent : public testing_support::server_test {
 protected:
  // A two-second job poll lets the queued job run well within the 40 s the first test allows for
  // both runs.
  std::string extra_config() const override { return "jobs_poll_delay=2\n"; }

  void SetUp() override {
    server_test::SetUp();
    // Removing the registration file makes the agent start as a device the server has never seen.
    testing_support::remove_path("/etc/zaz-aradud-edera/registration");
    // The syslog-ng file starts with a different server address so the test can see that the agent
    // rewrites only that line from the location answer.
    write_file("/etc/sysconfig/syslog-ng", "SYSLOG_NG_OPTIONS=\"-F\"\nSYSLOG_NG_SERVER=10.0.0.1\n");
    write_file("/run/dmi/id/chassis_type", "3\n");
    server.set_device_uuid(kUuid);
    server.set_send_delay(1);
  }

  // Interrupts the agent and waits up to 15 s; returns -1 if it did not exit or ended by a signal,
  // otherwise its exit status, which both tests expect to be 2.
  static int exit_code(agent_process& agent) {
    agent.interrupt();
    const auto status = agent.wait(15s);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
};

// The fingerprint covers the full report with both uptimes 0.
std::string fingerprint_of_sent(const std::string& body) {
  // Static so the pattern is compiled once; e.g. "agentUptime":37 becomes "agentUptime":0, which
  // lets the test recompute the stored hash from a body whose uptimes changed.
  static const std::regex uptimes(R"re("(agentUptime|armUptime)":[0-9]+)re");
  return helpers::fingerprint(std::regex_replace(body, uptimes, "\"$1\":0"));
}

TEST_F(Agent, RegistersBindsReportsLocatesAndRunsAJobThenSendsUptimeAfterRestart) {
  server.queue_job("first-job", "echo ready");
  const auto started = std::chrono::steady_clock::now();
  {
    agent_process agent;
    // The waits follow the agent's order of work: publish, full activity report, bind, then the
    // time sync and binding log lines.
    ASSERT_TRUE(server.wait_for_requests("POST", "/vel/outputs/publish", 1, 30s));
    ASSERT_TRUE(server.wait_for_requests("POST", kActivity, 1, 30s));
    ASSERT_TRUE(server.wait_for_requests("POST", kDevicePath + "/bind", 1, 30s));
    ASSERT_TRUE(captured_log().wait_for("Синхронизация времени на устройстве выполнена", 30s));
    ASSERT_TRUE(captured_log().wait_for("[binding_service]: Устройство успешно привязано к школе", 10s));
    // The fingerprint is stored once the server's answer has arrived.
    ASSERT_TRUE(captured_log().wait_for_prefix("[device_activity_service]: Ифнормация об активности", 10s));
    // Interrupting only after the fingerprint log line makes sure the hash file has been written
    // before it is read below.
    EXPECT_EQ(exit_code(agent), 2);
  }
  EXPECT_EQ(server.requests("POST", "/vel/api/devices/register").size(), 1u);
  EXPECT_EQ(read_file("/etc/zaz-aradud-edera/registration"), kUuid);
  EXPECT_EQ(read_file("/etc/zaz-aradud-edera/binding"), "1");
  // The binding check ran exactly once, in the first run.
  EXPECT_EQ(server.requests("GET", kDevicePath + "/check-device-binding").size(), 1u);

  const auto reports = server.requests("POST", kActivity);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0]->body, testing::StartsWith(std::string(R"({"deviceId":")") + kUuid + R"(","agentVersion":)"));
  EXPECT_EQ(read_file("/etc/device_activity.hash"), fingerprint_of_sent(reports[0]->body));

  const auto location = server.requests("GET", "/vel/location");
  ASSERT_EQ(location.size(), 1u);
  // The location request goes without an Authorization header.
  EXPECT_TRUE(location[0]->header("Authorization").empty());
  EXPECT_TRUE(file_exists("/var/lum-all/school_info"));
  EXPECT_EQ(read_file("/etc/sysconfig/syslog-ng"), "SYSLOG_NG_OPTIONS=\"-F\"\nSYSLOG_NG_SERVER=10.12.34.20\n");
  // Both services were restarted, in either order: syslog-ng after its file was rewritten, and
  // chronyd.
  EXPECT_THAT(stub_calls("systemctl"), testing::UnorderedElementsAre("restart syslog-ng", "restart chronyd"));

  // The job reported "in progress" and then "done", in that order, and its console text is the
  // command's output.
  EXPECT_EQ(server.statuses("first-job"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("first-job"), "ready\n");

  // Restarted with its state in place: nothing to register or bind, and the
  // unchanged report becomes an uptime report.
  server.clear();
  captured_log().clear();
  {
    agent_process agent;
    ASSERT_TRUE(server.wait_for_requests("POST", kUptime, 1, 30s));
    ASSERT_TRUE(captured_log().wait_for("[binding_service]: Устройство уже привязано к школе", 10s));
    EXPECT_EQ(exit_code(agent), 2);
  }
  EXPECT_TRUE(server.requests("POST", "/vel/api/devices/register").empty());
  EXPECT_TRUE(server.requests("POST", kActivity).empty());
  EXPECT_TRUE(server.requests("GET", kDevicePath + "/check-device-binding").empty());
  // The uptime body must have exactly this shape and key order, ending with the loopback address
  // as ip.
  EXPECT_THAT(server.requests("POST", kUptime)[0]->body,
              testing::MatchesRegex(std::string(R"(\{"armUptime":[0-9]+,"agentUptime":[0-9]+,"deviceId":")") + kUuid +
                                    R"(","ip":"127\.0\.0\.1"\})"));
  EXPECT_TRUE(captured_log().contains(LOG_INFO, std::string("[registration_service]: Устройство ") + kUuid +
                                                    " уже зарегистрировано"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
}

TEST_F(Agent, WaitsForTheNetworkBeforeAnythingElseAndStopsOnInterruptMeanwhile) {
  testing_support::set_stub("nmcli", "");  // the connection manager lists nothing
  agent_process agent;
  ASSERT_TRUE(captured_log().wait_for("Нет подключения к сети", 10s));
  // After a further second the warning still appears once, so it is not repeated while the agent
  // keeps waiting.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(captured_log().count(LOG_WARNING, "Нет подключения к сети"), 1u);
  // The settings banner never appeared, and the server got no request at all: nothing started
  // before the network.
  EXPECT_FALSE(captured_log().contains(LOG_INFO, "===Настройки==="));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(exit_code(agent), 2);
}

}  // namespace
