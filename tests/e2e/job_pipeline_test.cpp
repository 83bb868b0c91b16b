// The real agent binary against the development server, inside the test bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "agent_process.h"
#include "dev_server_fixture.h"

#include <atomic>
#include <csignal>
#include <thread>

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

std::string job_answer(const std::string& id, const std::string& body) {
  return R"({"JobId":")" + id + R"(","Body":")" + body + R"("})";
}

// Killed while its result waits for the server, the agent delivers it when it
// starts again, and the command has run once.
TEST_F(AgentJobs, ResultWaitingWhenTheAgentIsKilledArrivesOnceAfterRestart) {
  server.answer("GET", kJobs, {{.body = job_answer("waits", "echo ran >> /run/runs-waits; echo out")}, {.status = 404}});
  server.answer("POST", "/vel/statuses/publish", {{.status = 200}, {.status = 503}});
  {
    agent_process agent;
    ASSERT_TRUE(captured_log().wait_for_prefix("[producer]: Попытка отправки сообщения была неудачной. Код:[503]", 30s));
  }  // killed during the minute before its next attempt
  server.answer("POST", "/vel/statuses/publish", {{.status = 200}});
  agent_process restarted;
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/outputs/publish", 1, 30s));
  EXPECT_EQ(server.statuses("waits"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("waits"), "out\n");
  EXPECT_EQ(testing_support::read_file("/run/runs-waits"), "ran\n");
  EXPECT_TRUE(captured_log().wait_for("[result_spool]: Результат задачи [waits] доставлен с опозданием", 5s));
}

// Killed while the command runs, the agent reports the job as cut off when it
// starts again, and does not run it again though the server serves it again
// (nor offers the report again before the next redelivery pass).
TEST_F(AgentJobs, JobCutOffByAKillIsReportedAndNotRunAgain) {
  const std::string body = "echo ran >> /run/runs-cut; sleep 299.5";
  server.answer("GET", kJobs, {{.body = job_answer("cut", body)}, {.status = 404}});
  {
    agent_process agent;
    ASSERT_TRUE(server.wait_for_requests("POST", "/vel/statuses/publish", 1, 30s));
    for (int i = 0; i < 100 && !testing_support::file_exists("/run/runs-cut"); ++i) std::this_thread::sleep_for(50ms);
  }
  (void)testing_support::shell("pkill -f 'sleep 29[9].5' || true");
  // The report waits through the pass at start; meanwhile the job is served again.
  server.answer("POST", "/vel/statuses/publish", {{.status = 503}});
  server.answer("GET", kJobs, {{.body = job_answer("cut", body)}, {.status = 404}});
  agent_process restarted;
  ASSERT_TRUE(captured_log().wait_for("[consumer] Результат задачи [cut] ещё не доставлен: команда не будет выполнена "
                                      "повторно, результат будет отправлен снова через [10] минут",
                                      30s));
  const auto posted = server.requests("POST", "/vel/statuses/publish");
  ASSERT_EQ(posted.size(), 2u);  // "Выполняется", then the report the pass at start offered
  EXPECT_THAT(posted[1]->body, testing::HasSubstr(R"("Status":"Ошибка")"));
  EXPECT_EQ(testing_support::read_file("/run/runs-cut"), "ran\n");
}

// Asked to stop while a result waits for its next attempt, the agent leaves
// it to the spool and exits at once rather than after minutes of attempts.
TEST_F(AgentJobs, InterruptWhileAResultWaitsLeavesItInTheSpoolAndExits) {
  server.answer("GET", kJobs, {{.body = job_answer("held", "echo out")}, {.status = 404}});
  server.answer("POST", "/vel/statuses/publish", {{.status = 200}, {.status = 503}});
  agent_process agent;
  ASSERT_TRUE(captured_log().wait_for_prefix("[producer]: Попытка отправки сообщения была неудачной. Код:[503]", 30s));
  agent.interrupt();
  const auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(server.requests("POST", "/vel/statuses/publish").size(), 2u);
  EXPECT_TRUE(captured_log().contains(
      LOG_WARNING, "[result_spool]: Результат задачи [held] не доставлен; повторная отправка через [10] минут"));
}

// A second agent started by hand while the service runs says so and exits at
// once, touching nothing: the running job finishes and is reported as usual.
TEST_F(AgentJobs, SecondCopyExitsAtOnceAndTouchesNothing) {
  server.answer("GET", kJobs, {{.body = job_answer("long", "sleep 1; echo done")}, {.status = 404}});
  agent_process agent;
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/statuses/publish", 1, 30s));
  const auto second = testing_support::run_to_end({ZAZ_AGENT_BINARY}, 30s);
  const std::string message =
      "Агент уже работает (PID " + std::to_string(agent.pid()) + "): второй экземпляр не запускается";
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_EQ(second.err, message + "\n");
  EXPECT_TRUE(captured_log().contains(LOG_ERR, message));
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/outputs/publish", 1, 30s));
  EXPECT_EQ(server.statuses("long"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("long"), "done\n");
  EXPECT_EQ(captured_log().count(LOG_WARNING, "[result_spool]: Выполнение задачи [long] прервано остановкой агента; "
                                              "команда не будет выполнена повторно, серверу будет отправлен статус "
                                              "Ошибка"),
            0u);
}

// A stop asked for while the server's answer with a job is on its way: the
// job, handed out already, runs and is reported before the agent exits.
TEST_F(AgentJobs, StopBetweenTheAnswerAndTheCommandRunsTheJob) {
  std::atomic<pid_t> agent_pid{0};
  server.on_request([&](const devserver::request& request) {
    if (request.method == "GET" && request.path == kJobs && agent_pid.load() > 0) ::kill(agent_pid.load(), SIGINT);
  });
  server.answer("GET", kJobs,
                {{.body = job_answer("handed", "echo ran >> /run/runs-handed"), .delay = 500ms}, {.status = 404}});
  agent_process agent;
  agent_pid = agent.pid();
  const auto status = agent.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(testing_support::read_file("/run/runs-handed"), "ran\n");
  EXPECT_EQ(server.statuses("handed"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("handed"), "");
}

}  // namespace
