#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "dev_server_fixture.h"
#include "fixed_clock.h"
#include "recording_sleeper.h"
#include "zaz_aradud_edera.h"

namespace {

using agent::command_in_progress;
using agent::get_current_date;
using agent::process_message;
using agent::signal_handler;

using testing::MatchesRegex;
using testing_support::captured_log;
using testing_support::kDeviceId;
using testing_support::log_record;
using testing_support::recording_sleeper;

class JobProcessing : public testing_support::server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    server.on_request([this](const devserver::request& request) {
      if (request.path != "/vel/statuses/publish") return;
      const std::lock_guard lock(reports_mutex_);
      in_progress_while_reporting_.push_back(command_in_progress.get());
    });
  }
  // The callback runs on the server's threads: they end before its vector does.
  void TearDown() override { server.stop(); }

  /// Whether a command was in progress at each status report the server received.
  std::vector<bool> in_progress_while_reporting() const {
    const std::lock_guard lock(reports_mutex_);
    return in_progress_while_reporting_;
  }

  recording_sleeper pause;

 private:
  mutable std::mutex reports_mutex_;
  std::vector<bool> in_progress_while_reporting_;
};

TEST_F(JobProcessing, SuccessfulJobReportsBothStatusesThenOutput) {
  process_message({"j-1", "true"}, pause);
  EXPECT_EQ(server.statuses("j-1"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_output("j-1"), "");
  EXPECT_EQ(server.requests("POST", "/vel/statuses/publish")[0]->body,
            std::string(R"({"JobId":"j-1","DeviceId":")") + kDeviceId + R"(","Status":"Выполняется"})");
  EXPECT_EQ(captured_log().records(),
            (std::vector<log_record>{{LOG_INFO, "Получена задача: [j-1]. true"},
                                     {LOG_INFO, "Изменение статуса задачи: [j-1]. Выполняется"},
                                     {LOG_INFO, "Изменение статуса задачи: [j-1]. Выполнено"},
                                     {LOG_INFO, "Отправка вывода консоли задачи: [j-1]."},
                                     {LOG_INFO, "Обработка задачи: [j-1] завершена."}}));
  EXPECT_TRUE(pause.pauses().empty());
  EXPECT_EQ(in_progress_while_reporting(), (std::vector<bool>{true, true}));
  EXPECT_FALSE(command_in_progress.get());
}

TEST_F(JobProcessing, FinalStatusAndOutputFollowTheCommand) {
  const struct {
    const char* label;
    std::string body;
    const char* status;
    std::string output_pattern;
  } cases[] = {
      {"failure", "false", "Ошибка", ""},
      {"output with line breaks", "echo one; echo two >&2", "Выполнено", "onechr_10twochr_10"},
      {"exit 124 reads as the time limit", "echo partial; exit 124", "Таймаут",
       R"(Прервано по таймауту\. [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+3:00)"},
      {"command not found", "no-such-tool --flag", "Ошибка", ".*not found.*"},
      {"blank body is the empty command", " \t\r\n", "Ошибка", ".*timeout.*"},
      {"body of 900 KiB", ": " + std::string(900 << 10, 'x') + "; echo done", "Выполнено", "donechr_10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    process_message({c.label, c.body}, pause);
    EXPECT_EQ(server.statuses(c.label), (std::vector<std::string>{"Выполняется", c.status}));
    const auto output = server.console_output(c.label);
    ASSERT_TRUE(output.has_value());
    EXPECT_THAT(*output, MatchesRegex(c.output_pattern));
  }
}

TEST_F(JobProcessing, CommandScheduledWithAtHoldsThePipelineBack) {
  const struct {
    const char* label;
    std::string body;
    std::vector<long> pauses;
    const char* logged;
  } cases[] = {
      {"five minutes", "echo reboot | at now +5 minutes", {8 * 60}, "5"},
      {"capitals, one minute", "echo reboot | AT NOW +1 MINUTE", {4 * 60}, "1"},
      {"unit word is not read", "echo x | at now +2 hours", {5 * 60}, "2"},
      {"largest int", "echo x | at now +2147483647 minutes", {(2147483647L + 3) * 60}, "2147483647"},
      {"blank after the plus sign", "echo x | at now + 5 minutes", {}, nullptr},
      {"tab and newline count as blanks", "echo x | at\tnow +3\nminutes", {6 * 60}, "3"},
      {"inside a longer word", "echo x | batch; echo cat now +2 min", {5 * 60}, "2"},
      {"no word after the number", "echo at now +5", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    recording_sleeper hold_back;
    process_message({"at-job", c.body}, hold_back);
    EXPECT_EQ(hold_back.plain_seconds(), c.pauses);
    const std::string line =
        std::string("Получена задача с at. Время ожидания до получения следующей команды ") + (c.logged ? c.logged : "") +
        " минут";
    EXPECT_EQ(captured_log().contains(LOG_INFO, line), c.logged != nullptr);
    EXPECT_TRUE(captured_log().contains(LOG_INFO, "Обработка задачи: [at-job] завершена."));
  }
}

TEST_F(JobProcessing, AtNumberBeyondAnIntIsAnUnexpectedError) {
  const struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"eleven digits", "echo x | at now +12345678901 minutes"},
      // A number this long must not exhaust the stack while the body is searched.
      {"a hundred and twenty thousand digits", "true # at now +" + std::string(120000, '9') + " minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    server.clear();
    process_message({"j-at", c.body}, pause);
    EXPECT_EQ(server.statuses("j-at"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
    EXPECT_TRUE(server.console_output("j-at").has_value());
    EXPECT_TRUE(captured_log().contains(LOG_ERR, "Непредвиденная ошибка: stoi"));
    EXPECT_FALSE(captured_log().contains(LOG_INFO, "Обработка задачи: [j-at] завершена."));
    EXPECT_TRUE(pause.pauses().empty());
    EXPECT_FALSE(command_in_progress.get());
  }
}

// The offset is written as it stands, whatever the local zone.
TEST_F(JobProcessing, CurrentDateIsLocalTimeWithFixedOffsetText) {
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(get_current_date(testing_support::fixed_clock(1700000000)), "2023-11-14T22:13:20+3:00");
  setenv("TZ", "GMT-5", 1);
  tzset();
  EXPECT_EQ(get_current_date(testing_support::fixed_clock(1700000000)), "2023-11-15T03:13:20+3:00");
  EXPECT_THAT(get_current_date(), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+3:00)"));
}

TEST(InterruptDeathTest, ExitsWithTheSignalNumberOnceNoJobRuns) {
  EXPECT_EXIT(signal_handler(2), testing::ExitedWithCode(2), "");
}

TEST(InterruptDeathTest, WaitsForTheRunningJobThenExits) {
  EXPECT_EXIT(
      {
        command_in_progress.set(true);
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          command_in_progress.set(false);
        }).detach();
        signal_handler(2);
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
