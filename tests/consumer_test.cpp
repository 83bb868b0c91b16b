#include "services/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dev_server_fixture.h"
#include "fixed_random.h"
#include "helpers/settings_helper.h"
#include "recording_sleeper.h"

namespace {

using std::chrono::seconds;
using testing_support::captured_log;
using testing_support::fixed_random;
using testing_support::kDeviceId;
using testing_support::recording_sleeper;
using testing_support::log_record;
using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

const std::string kJobs = std::string("/vel/storage/api/jobs/") + kDeviceId;
const seconds kPollDelay{30};
const helpers::loop_pause kAfterPollDelay = helpers::loop_pause::after(kPollDelay);
const helpers::loop_pause kAfterJob = helpers::loop_pause::fixed(seconds(10));

// A consumer of the agent's own parts but for its sleeper and random source.
services::consumer consumer_with(helpers::sleeper& pause, helpers::random_source& random) {
  return services::consumer(pause, helpers::http_helper({.max_body_bytes = helpers::kJobAnswerLimit}),
                            services::agent_spool(), helpers::system_clock(), helpers::job_in_progress(), random);
}

class Consumer : public testing_support::server_test {
 protected:
  void SetUp() override {
    server_test::SetUp();
    consumer.subscribe([this](models::job received) { dispatched.push_back(received); });
  }
  recording_sleeper pause;
  services::consumer consumer{pause};
  std::vector<models::job> dispatched;
};

TEST_F(Consumer, UrlNamesTheDevice) {
  EXPECT_EQ(consumer.get_url(), "https://vel.school.test:443" + kJobs);
}

TEST_F(Consumer, OnePollForEachKindOfAnswer) {
  const std::string parse_error_prefix = "[consumer] Ошибка при десериализации. Код: ";
  const struct {
    const char* label;
    devserver::response answer;
    helpers::loop_pause pause;
    std::vector<std::pair<std::string, std::string>> jobs;
    std::vector<log_record> log;
  } cases[] = {
      {"a job, extra members ignored",
       {.body = R"({"JobId":"j-1","Body":"echo hi","Priority":3})"}, kAfterJob, {{"j-1", "echo hi"}}, {}},
      {"null members are empty", {.body = R"({"JobId":null,"Body":"true"})"}, kAfterJob, {{"", "true"}}, {}},
      {"bare null is an empty job", {.body = "null"}, kAfterJob, {{"", ""}}, {}},
      {"no job queued", {.status = 404}, kAfterPollDelay, {}, {{LOG_WARNING, "Для устройства нет активных задач"}}},
      {"server error", {.status = 500, .body = "oops"}, kAfterPollDelay, {},
       {{LOG_WARNING, "Ошибка при попытке получить сообщение. Status code: 500"}}},
      {"answer cut off mid-body", {.status = 200, .body = R"({"JobId":"j-2","Body":"reboot"})", .truncate = true},
       kAfterPollDelay, {}, {{LOG_WARNING, "Ошибка при попытке получить сообщение. Status code: 0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    dispatched.clear();
    server.answer("GET", kJobs, {c.answer});
    EXPECT_EQ(consumer.poll_once("Authorization: Basic x", kPollDelay), c.pause);
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const auto& j : dispatched) jobs.emplace_back(j.job_id, j.body);
    EXPECT_EQ(jobs, c.jobs);
    EXPECT_EQ(captured_log().records(), c.log);
  }
}

TEST_F(Consumer, AnswersThatAreNotAJobAreLoggedAndSkipped) {
  const struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"html page", "<html><body>502 Bad Gateway</body></html>"},
      {"empty body", ""},
      {"JobId is a number", R"({"JobId":17,"Body":"ls"})"},
      {"array of jobs", R"([{"JobId":"a","Body":"ls"}])"},
      {"cut-off JSON", R"({"JobId":"a","Bo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    server.answer("GET", kJobs, {{.status = 200, .body = c.body}});
    EXPECT_EQ(consumer.poll_once("Authorization: Basic x", kPollDelay), kAfterPollDelay);
    EXPECT_TRUE(dispatched.empty());
    const auto errors = captured_log().texts(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::StartsWith("[consumer] Ошибка при десериализации. Код: "));
    EXPECT_THAT(errors[0], testing::HasSubstr(". Сообщение:[json.exception."));
  }
  EXPECT_TRUE(server.requests("POST", "/vel/statuses/publish").empty());
}

// "[0,0,...,0]" of about `size` bytes.
std::string flat_array(std::size_t size) {
  std::string text = "[";
  while (text.size() + 4 < size) text += "0,";
  return text + "0]";
}

// What a broken or hostile job server may send: each answer is refused with
// the usual log line and the poll delay, and nothing is dispatched.
TEST_F(Consumer, HostileAnswersAreBoundedAndSkipped) {
  const std::string too_large = "Ошибка при попытке получить сообщение. Status code: 0";
  const struct {
    const char* label;
    devserver::response answer;
    std::string log_start;
  } cases[] = {
      {"100 MiB with a length", {.body = "[", .body_size = std::size_t{100} << 20}, too_large},
      {"100 MiB chunked", {.body = "[", .body_size = std::size_t{100} << 20, .chunked = true}, too_large},
      {"deep nesting within the limit", {.body = "[", .body_size = helpers::kJobAnswerLimit},
       "[consumer] Ошибка при десериализации. Код: 101. Сообщение:[json.exception.parse_error.101] parse error: "
       "syntax error while parsing value - nesting deeper than 64 levels"},
      {"flat array within the limit", {.body = flat_array(helpers::kJobAnswerLimit)},
       "[consumer] Ошибка при десериализации. Код: 302. Сообщение:[json.exception.type_error.302] type must be "
       "object, but is array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    server.answer("GET", kJobs, {c.answer});
    EXPECT_EQ(consumer.poll_once("Authorization: Basic x", kPollDelay), kAfterPollDelay);
    EXPECT_TRUE(dispatched.empty());
    const auto records = captured_log().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].text, testing::StartsWith(c.log_start));
  }
}

TEST_F(Consumer, JobAsLargeAsTheAnswerLimitIsDispatched) {
  const std::string body = "echo " + std::string(helpers::kJobAnswerLimit - 64, 'x');
  server.answer("GET", kJobs, {{.body = R"({"JobId":"big","Body":")" + body + R"("})"}});
  EXPECT_EQ(consumer.poll_once("Authorization: Basic x", kPollDelay), kAfterJob);
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].body, body);
}

class ConsumerLoop : public Consumer {
  std::string extra_config() const override { return "jobs_poll_delay=45\n"; }
};

TEST_F(ConsumerLoop, PollsWithBasicCredentialAndConfiguredDelay) {
  server.answer("GET", kJobs, {{.status = 404}, {.body = R"({"JobId":"j","Body":"true"})"}, {.status = 404}});
  recording_sleeper three_polls(2);
  fixed_random highest(1.0);
  services::consumer looping = consumer_with(three_polls, highest);
  looping.start();
  // The phase over the poll delay (the highest draw: all of it), exactly 10 s
  // after the job, then the poll delay ±10 % (the highest draw: 49 s, which
  // the sleeper refuses).
  EXPECT_EQ(three_polls.plain_seconds(), (std::vector<long>{45, 10}));
  const auto polls = server.requests("GET", kJobs);
  ASSERT_EQ(polls.size(), 3u);
  // The redelivery pass at the first poll, then its phase over its 10 minutes.
  EXPECT_EQ(highest.ranges(), (ranges{{1, 600}, {1, 45}, {41, 49}}));
  EXPECT_EQ(captured_log().texts(LOG_DEBUG),
            std::vector<std::string>{"[consumer] Первое повторение через 45 с (период 45 с)"});
  EXPECT_EQ(polls[0]->header("Authorization"),
            "Basic " + helpers::settings_helper::get_job_server_settings().credential);
}

// Fails the first wait for the device identifier as a broken pass would, then
// stops the loop at its next pause.
class failing_once_sleeper final : public helpers::sleeper {
 public:
  bool sleep(std::chrono::seconds duration) override {
    plain.push_back(duration);
    return false;
  }
  bool sleep_unregistered(std::chrono::seconds) override { throw std::runtime_error("identifier store unreadable"); }
  std::vector<std::chrono::seconds> plain;
};

TEST_F(Consumer, PassThatThrowsIsLoggedAndTheLoopGoesOn) {
  testing_support::remove_path("/etc/zaz-aradud-edera/registration");
  failing_once_sleeper failing;
  fixed_random highest(1.0);
  services::consumer looping = consumer_with(failing, highest);
  looping.start();
  EXPECT_EQ(failing.plain, std::vector<std::chrono::seconds>{seconds(600)});
  EXPECT_EQ(captured_log().texts(LOG_ERR),
            std::vector<std::string>{"[consumer] Непредвиденная ошибка: identifier store unreadable"});
}

// A handler that lets an exception escape (process_message catches what it
// can) must not pass unnoticed: it is logged, and polling goes on.
TEST_F(Consumer, WhatTheJobHandlerThrowsIsLogged) {
  services::consumer throwing{pause};
  throwing.subscribe([](models::job) { throw std::runtime_error("handler failed"); });
  server.answer("GET", kJobs, {{.body = R"({"JobId":"j","Body":"true"})"}});
  EXPECT_EQ(throwing.poll_once("Authorization: Basic x", kPollDelay), kAfterJob);
  EXPECT_EQ(captured_log().texts(LOG_ERR), std::vector<std::string>{"[consumer] Непредвиденная ошибка: handler failed"});
}

TEST_F(Consumer, UnregisteredDeviceSendsNothingAndWaitsAMinute) {
  testing_support::remove_path("/etc/zaz-aradud-edera/registration");
  recording_sleeper waits(2);
  services::consumer looping(waits);
  EXPECT_EQ(looping.get_url(), "");
  using kind = recording_sleeper::kind;
  EXPECT_EQ(waits.pauses(), (std::vector<recording_sleeper::pause>{{kind::unregistered, seconds(60)},
                                                                    {kind::unregistered, seconds(60)}}));
  EXPECT_EQ(captured_log().count(LOG_WARNING,
                                 "Устройство не зарегистрировано. Отправить запрос на получение задач невозможно"),
            3u);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
