// The real agent binary against the development server, inside the test bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "agent_process.h"
#include "dev_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::agent_process;
using testing_support::captured_log;
using testing_support::kDeviceId;

const std::string kJobs = std::string("/vel/storage/api/jobs/") + kDeviceId;

class AgentJobs : public testing_support::server_test {
 protected:
  std::string extra_config() const override { return "jobs_poll_delay=2\n"; }
};

TEST_F(AgentJobs, RunsQueuedJobReportsItAndPollsAgainTenSecondsLater) {
  server.queue_job("e2e-1", "echo hello; echo oops >&2");
  agent_process agent;
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/outputs/publish", 1, 30s));
  EXPECT_EQ(server.statuses("e2e-1"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("e2e-1"), "hello\noops\n");

  ASSERT_TRUE(server.wait_for_requests("GET", kJobs, 2, 20s));
  const auto polls = server.requests("GET", kJobs);
  const auto output = server.requests("POST", "/vel/outputs/publish").front();
  const auto gap = polls[1]->arrived - output->arrived;
  EXPECT_GE(gap, 9500ms);
  EXPECT_LE(gap, 12s);

  agent.interrupt();
  const auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_TRUE(captured_log().contains(LOG_INFO, "Получен сигнал: 2"));
}

TEST_F(AgentJobs, EmptyQueueAndBadAnswersAreLoggedWithoutReports) {
  server.answer("GET", kJobs, {{.status = 404}, {.status = 200, .body = "<html>maintenance</html>"}, {.status = 404}});
  agent_process agent;
  ASSERT_TRUE(captured_log().wait_for("Для устройства нет активных задач", 20s));
  ASSERT_TRUE(captured_log().wait_for_prefix("[consumer] Ошибка при десериализации. Код: 101.", 20s).has_value());
  EXPECT_TRUE(captured_log().contains(LOG_WARNING, "Для устройства нет активных задач"));
  EXPECT_TRUE(server.requests("POST", "/vel/statuses/publish").empty());
  EXPECT_TRUE(server.requests("POST", "/vel/outputs/publish").empty());
}

TEST_F(AgentJobs, InterruptDuringJobWaitsForItThenExitsWithTwo) {
  server.queue_job("slow", "sleep 3; echo done");
  agent_process agent;
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/statuses/publish", 1, 30s));
  agent.interrupt();
  ASSERT_TRUE(captured_log().wait_for("Ожидание завершения выполнения команды...", 5s));
  const auto status = agent.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(server.statuses("slow"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("slow"), "done\n");
  EXPECT_EQ(captured_log().count(LOG_INFO, "Ожидание завершения выполнения команды..."), 1u);
}

}  // namespace
