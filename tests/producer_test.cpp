#include "services/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "dev_server_fixture.h"
#include "fixed_random.h"
#include "helpers/settings_helper.h"
#include "recording_sleeper.h"

namespace {

using services::producer;
using testing_support::captured_log;
using testing_support::kDeviceId;
using testing_support::recording_sleeper;

constexpr const char* kOutputs = "/vel/outputs/publish";
constexpr const char* kStatuses = "/vel/statuses/publish";
constexpr std::size_t kPart = 5000000;

class Producer : public testing_support::server_test {
 protected:
  std::vector<nlohmann::json> output_messages() {
    std::vector<nlohmann::json> messages;
    for (const auto& request : server.requests("POST", kOutputs)) messages.push_back(nlohmann::json::parse(request->body));
    return messages;
  }
  recording_sleeper pause;
};

std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(Producer, StatusReportIsCompactJsonWithBasicCredential) {
  EXPECT_TRUE(producer(pause).send_staus({"job/7", kDeviceId, models::job_state::running}));
  const auto requests = server.requests("POST", kStatuses);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->body, std::string(R"({"JobId":"job\/7","DeviceId":")") + kDeviceId +
                                   R"(","Status":"Выполняется"})");
  EXPECT_EQ(requests[0]->header("Authorization"),
            "Basic " + helpers::settings_helper::get_job_status_server_settings().credential);
  EXPECT_TRUE(pause.pauses().empty());
}

TEST_F(Producer, SmallOutputIsSentAsTextWithSubstitutions) {
  const struct {
    const char* label;
    std::string output;
    std::string sent;
  } cases[] = {
      {"empty", "", ""},
      {"line breaks and quotes", "a \"b\"\r\nc\n", "a 'b'chr_13chr_10cchr_10"},
      {"not UTF-8 is escaped, not rejected", "ok \xff end", "ok \xc3\xbf end"},
      {"exactly at the threshold", std::string(kPart, 'x'), std::string(kPart, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear();
    EXPECT_TRUE(producer(pause).send_output("j1", kDeviceId, "Выполнено", c.output));
    const auto messages = output_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["Output"], c.sent);
    EXPECT_EQ(messages[0]["Compressed"], false);
    EXPECT_EQ(messages[0]["Partial"], false);
    EXPECT_EQ(messages[0]["LastPart"], false);
  }
  server.clear();
  ASSERT_TRUE(producer(pause).send_output("j1", kDeviceId, "Выполнено", "x"));
  EXPECT_EQ(server.requests("POST", kOutputs)[0]->body,
            std::string(R"({"JobId":"j1","DeviceId":")") + kDeviceId +
                R"(","Output":"x","Compressed":false,"Partial":false,"LastPart":false})");
}

TEST_F(Producer, LargeOutputIsCompressedAndSentWholeOrInParts) {
  const struct {
    const char* label;
    std::string output;
    std::size_t messages;
  } cases[] = {
      {"one byte over the threshold compresses into one message", std::string(kPart + 1, 'y'), 1},
      {"incompressible output is split in parts", random_bytes(9000000), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear();
    captured_log().clear();
    EXPECT_TRUE(producer(pause).send_output("big", kDeviceId, "Выполнено", c.output));
    EXPECT_EQ(captured_log().texts(LOG_INFO),
              std::vector<std::string>{"[producer]: Сжатие output. Размер [" + std::to_string(c.output.size()) + "]"});
    const auto messages = output_messages();
    ASSERT_EQ(messages.size(), c.messages);
    std::size_t total = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const bool last = i + 1 == messages.size();
      const std::size_t size = messages[i]["Output"].get<std::string>().size();
      total += size;
      if (!last) {
        EXPECT_EQ(size, kPart);
      }
      EXPECT_EQ(messages[i]["Compressed"], true);
      EXPECT_EQ(messages[i]["Partial"], c.messages > 1);
      EXPECT_EQ(messages[i]["LastPart"], c.messages > 1 && last);
    }
    if (c.messages > 1) {
      EXPECT_EQ((total + kPart - 1) / kPart, c.messages);
    }
    EXPECT_EQ(server.console_output("big"), c.output);
  }
}

// A minute ±10 % apart: the midpoint draw gives the minute.
TEST_F(Producer, FailedPublicationIsRepeatedAMinuteApart) {
  const auto warning = [](int code) {
    return "[producer]: Попытка отправки сообщения была неудачной. Код:[" + std::to_string(code) +
           "]. сообщение: []. Повторная отправка через [1] минут";
  };
  const struct {
    const char* label;
    std::vector<devserver::response> answers;
    std::size_t posts;
    bool result;
  } cases[] = {
      {"500 three times, then 200", {{.status = 500}, {.status = 500}, {.status = 500}, {.status = 200}}, 4, true},
      {"never 200", {{.status = 500}}, 6, false},
      {"other 2xx is a failure", {{.status = 202}, {.status = 200}}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear();
    captured_log().clear();
    server.answer("POST", kStatuses, c.answers);
    recording_sleeper retries;
    testing_support::fixed_random midpoint(0.5);
    EXPECT_EQ(producer(retries, {}, services::agent_spool(), midpoint)
                  .send_staus({"j1", kDeviceId, models::job_state::done}),
              c.result);
    EXPECT_EQ(server.requests("POST", kStatuses).size(), c.posts);
    EXPECT_EQ(retries.plain_seconds(), std::vector<long>(c.posts - 1, 60));
    EXPECT_EQ(midpoint.ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>(c.posts - 1, {54, 66})));
    EXPECT_EQ(captured_log().texts(LOG_WARNING), std::vector<std::string>(c.posts - 1, warning(c.answers[0].status)));
  }
}

// An output that starts mid-stream cannot be decoded: once a part's attempts
// run out, no later part is sent.
TEST_F(Producer, PartsAreSentInOrderAndNeverPastARefusedOne) {
  server.answer("POST", kOutputs, {{.status = 200}, {.status = 413}});
  testing_support::fixed_random lowest(0.0);
  EXPECT_TRUE(producer(pause, {}, services::agent_spool(), lowest)
                  .send_output("parts", kDeviceId, "Выполнено", random_bytes(9000000)));
  const auto messages = output_messages();
  ASSERT_EQ(messages.size(), 1u + 6u);
  for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i], messages[1]);
  EXPECT_EQ(messages[0]["LastPart"], false);
  EXPECT_EQ(pause.plain_seconds(), std::vector<long>(5, 54));  // the minute less 10 %
  EXPECT_FALSE(server.console_output("parts").has_value());
}

// The warning tells why: a transport failure's text, or the first line of the
// server's answer, at most 200 bytes of it.
TEST_F(Producer, RetryWarningCarriesTheReason) {
  const std::string long_line = "Ошибка " + std::string(300, 'x');
  const struct {
    const char* label;
    devserver::response answer;
    std::string reason;
  } cases[] = {
      {"proxy page", {.status = 413, .body = "<html>413 Request Entity Too Large</html>\r\n<hr>nginx</html>"},
       "<html>413 Request Entity Too Large</html>"},
      {"long answer cut at 200 bytes", {.status = 500, .body = long_line}, long_line.substr(0, 200)},
      {"answer cut off", {.status = 200, .body = "{}", .truncate = true}, "Ошибка выполнения запроса: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    server.answer("POST", kStatuses, {c.answer, {.status = 200}});
    recording_sleeper retries;
    EXPECT_TRUE(producer(retries).send_staus({"j1", kDeviceId, models::job_state::done}));
    const auto warnings = captured_log().texts(LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], testing::StartsWith("[producer]: Попытка отправки сообщения была неудачной. Код:[" +
                                                  std::to_string(c.answer.truncate ? 0 : c.answer.status) +
                                                  "]. сообщение: [" + c.reason));
    EXPECT_THAT(warnings[0], testing::EndsWith("]. Повторная отправка через [1] минут"));
  }
}

}  // namespace
