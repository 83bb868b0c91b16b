// A job's result from the end of its command until the server has all of it:
// the real executor, producer, spool and consumer against the development server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <random>

#include "dev_server_fixture.h"
#include "fixed_clock.h"
#include "fixed_random.h"
#include "output_messages.h"
#include "recording_sleeper.h"
#include "services/consumer.h"
#include "services/result_spool.h"
#include "zaz_aradud_edera.h"

namespace {

using testing::ElementsAre;
using testing_support::captured_log;
using testing_support::kDeviceId;
using testing_support::recording_sleeper;

constexpr const char* kOutputs = "/vel/outputs/publish";
constexpr const char* kStatuses = "/vel/statuses/publish";
const std::string kJobs = std::string("/vel/storage/api/jobs/") + kDeviceId;
const std::string kSpool = "/var/lib/zaz-aradud-edera";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class ResultDelivery : public testing_support::server_test {
 protected:
  std::vector<std::string> sent(const char* path) const {
    std::vector<std::string> bodies;
    for (const auto& request : server.requests("POST", path)) bodies.push_back(request->body);
    return bodies;
  }
  // The names in the spool directory, sorted.
  static std::vector<std::string> spool_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kSpool)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t spooled() const {
    std::size_t results = 0;
    if (!std::filesystem::exists(kSpool)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(kSpool)) {
      results += entry.path().extension() == ".result";
    }
    return results;
  }
  // Draws the phase of the redelivery passes at its highest: ten minutes.
  testing_support::fixed_random whole_period{1.0};

  recording_sleeper pause;
};

// Large output is compressed while the command prints, yet the messages are
// byte for byte those of the whole output compressed at once.
TEST_F(ResultDelivery, StreamedOutputGivesTheSameMessagesAsTheWholeOutput) {
  const std::string large = random_bytes(9000000, 1) + std::string(1 << 20, '\0') + "end\n";
  testing_support::write_file("/run/large.bin", large);
  agent::process_message({"large", "cat /run/large.bin"}, pause, pause);
  EXPECT_EQ(sent(kOutputs), testing_support::output_messages("large", kDeviceId, large));
  EXPECT_EQ(server.console_output("large"), large);
  EXPECT_EQ(spooled(), 0u);

  server.clear();
  agent::process_message({"small", R"(printf 'a\000b\n"q"')"}, pause, pause);
  EXPECT_THAT(sent(kOutputs), ElementsAre(std::string(R"({"JobId":"small","DeviceId":")") + kDeviceId +
                                          R"(","Output":"a\u0000bchr_10'q'","Compressed":false,"Partial":false,)"
                                          R"("LastPart":false})"));
  EXPECT_THAT(captured_log().texts(LOG_WARNING), testing::IsEmpty());

  // A timed-out command's output, however large, is replaced by the time-out text.
  agent::process_message({"timed-out", "cat /run/large.bin; exit 124"}, pause, pause);
  EXPECT_THAT(*server.console_text("timed-out"),
              testing::MatchesRegex(R"(Прервано по таймауту\. [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\+3:00)"));
  EXPECT_EQ(spool_files(), std::vector<std::string>{"clock"});
}

// A final status the server refuses through all the job's attempts stays in
// the spool; the next redelivery pass, ten minutes on by the monotonic clock
// whatever the wall clock does (the phase of the passes drawn at its highest:
// all ten minutes), brings status and output.
TEST_F(ResultDelivery, UndeliveredResultArrivesWithTheNextPass) {
  server.answer("POST", kStatuses, {{.status = 200}, {.status = 503, .body = "maintenance"}});
  agent::process_message({"late", "echo done"}, pause, pause);
  EXPECT_EQ(server.requests("POST", kStatuses).size(), 1u + 6u);
  EXPECT_TRUE(server.requests("POST", kOutputs).empty());  // never before the final status
  EXPECT_EQ(spooled(), 1u);
  EXPECT_TRUE(captured_log().contains(
      LOG_WARNING, "[result_spool]: Результат задачи [late] не доставлен; повторная отправка через [10] минут"));

  testing_support::fixed_clock clock(1800000000);
  services::consumer consumer(pause, helpers::http_helper(), services::agent_spool(), clock, helpers::job_in_progress(),
                              whole_period);
  server.answer("GET", kJobs, {{.status = 404}});
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));  // the pass at start: still refused
  EXPECT_EQ(spooled(), 1u);
  EXPECT_TRUE(captured_log().contains(LOG_WARNING,
                                      "[producer]: Попытка отправки сообщения была неудачной. Код:[503]. сообщение: "
                                      "[maintenance]. Повторная отправка через [10] минут"));

  server.answer("POST", kStatuses, {{.status = 200}});
  clock.pass(590);
  clock.at += 86400 * 365;  // a step of the wall clock is no time passing
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));  // no pass before ten minutes
  EXPECT_EQ(spooled(), 1u);
  clock.pass(10);
  clock.at -= 2 * 86400 * 365;  // nor is a step back a postponement
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));
  EXPECT_EQ(spooled(), 0u);
  EXPECT_EQ(server.statuses("late"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("late"), "done\n");
  EXPECT_TRUE(captured_log().contains(LOG_INFO, "[result_spool]: Результат задачи [late] доставлен с опозданием"));
}

// A proxy that refuses large bodies: the output stops at the refused part and
// is completed from there once the limit was raised.
TEST_F(ResultDelivery, RefusedPartWaitsAndTheOutputIsCompletedLater) {
  const std::string large = random_bytes(9000000, 2);
  testing_support::write_file("/run/large.bin", large);
  server.answer("POST", kOutputs, {{.status = 200}, {.status = 413, .body = "<html>413 Request Entity Too Large"}});
  agent::process_message({"parts", "cat /run/large.bin"}, pause, pause);
  EXPECT_EQ(server.requests("POST", kOutputs).size(), 1u + 6u);
  EXPECT_FALSE(server.console_output("parts").has_value());

  server.answer("POST", kOutputs, {{.status = 200}});
  testing_support::fixed_clock clock(1800000000);
  services::consumer consumer(pause, helpers::http_helper(), services::agent_spool(), clock, helpers::job_in_progress(),
                              whole_period);
  server.answer("GET", kJobs, {{.status = 404}});
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));
  EXPECT_EQ(server.console_output("parts"), large);
  EXPECT_EQ(server.requests("POST", kStatuses).size(), 2u);  // the final status was not sent again
  EXPECT_EQ(spooled(), 0u);
}

// A job served again while its result waits is not run again; its result is
// offered instead, at most once per redelivery interval, while the poll keeps
// its usual cadence.
TEST_F(ResultDelivery, JobServedAgainWhileItsResultWaitsIsNotRunAgain) {
  testing_support::fixed_clock clock(1800000000);
  services::consumer consumer(pause, helpers::http_helper(), services::agent_spool(), clock, helpers::job_in_progress(),
                              whole_period);
  server.answer("GET", kJobs, {{.status = 404}});
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));  // the pass at start: nothing
  server.answer("POST", kStatuses, {{.status = 200}, {.status = 503}});
  agent::process_message({"once", "echo ran >> /run/runs"}, pause, pause);
  EXPECT_EQ(spooled(), 1u);
  const std::size_t posts = server.requests("POST", kStatuses).size();

  server.answer("GET", kJobs, {{.body = R"({"JobId":"once","Body":"echo ran >> /run/runs"})"}});
  const auto poll = [&] { return consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30)); };
  EXPECT_EQ(poll(), helpers::loop_pause::after(std::chrono::seconds(30)));  // offered, refused
  EXPECT_TRUE(captured_log().contains(LOG_WARNING,
                                      "[consumer] Результат задачи [once] ещё не доставлен: команда не будет выполнена "
                                      "повторно, отправляется сохранённый результат"));
  for (int minute = 1; minute < 10; ++minute) {
    clock.pass(60);
    EXPECT_EQ(poll(), helpers::loop_pause::after(std::chrono::seconds(30)));
  }
  EXPECT_EQ(server.requests("POST", kStatuses).size(), posts + 1);
  EXPECT_TRUE(captured_log().contains(LOG_WARNING,
                                      "[consumer] Результат задачи [once] ещё не доставлен: команда не будет выполнена "
                                      "повторно, результат будет отправлен снова через [1] минут"));

  server.answer("POST", kStatuses, {{.status = 200}});
  server.answer("GET", kJobs, {{.status = 404}});
  clock.pass(60);
  (void)poll();  // the redelivery pass
  EXPECT_EQ(testing_support::read_file("/run/runs"), "ran\n");
  EXPECT_EQ(server.statuses("once"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_text("once"), "");
  EXPECT_EQ(spooled(), 0u);
}

// A disk that refuses the output cuts it: what was written is sent, with a
// line saying why the rest is missing, and the stream stays whole.
TEST_F(ResultDelivery, FullSpoolCutsTheOutputAndSaysWhy) {
  std::filesystem::create_directories(kSpool);
  ASSERT_EQ(mount("tiny", kSpool.c_str(), "tmpfs", 0, "size=2m"), 0);
  const std::string large = random_bytes(6000000, 3);
  testing_support::write_file("/run/large.bin", large);
  agent::process_message({"full", "cat /run/large.bin"}, pause, pause);
  EXPECT_EQ(server.statuses("full"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  const std::optional<std::string> sent = server.console_output("full");
  ASSERT_TRUE(sent.has_value());
  const std::string note = "\nВывод команды обрезан: не удалось записать вывод на диск: No space left on device.";
  ASSERT_GT(sent->size(), note.size() + 1000000);
  EXPECT_EQ(sent->substr(sent->size() - note.size()), note);
  EXPECT_EQ(sent->substr(0, sent->size() - note.size()), large.substr(0, sent->size() - note.size()));
  EXPECT_TRUE(captured_log().contains(LOG_WARNING,
                                      "[result_spool]: Вывод задачи [full] обрезан: не удалось записать вывод на "
                                      "диск: No space left on device"));
  EXPECT_EQ(spooled(), 0u);
  umount(kSpool.c_str());
}

}  // namespace
