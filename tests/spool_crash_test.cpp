// A job's life stopped at every change of the spool's files in turn: what a
// restart makes of the disk never loses a result, never runs a command twice,
// never sends a part past one the server has not accepted, and leaves nothing
// behind but the agent's own private files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent_process.h"
#include "dev_server_fixture.h"
#include "helpers/file_operations.h"
#include "output_messages.h"
#include "recording_sleeper.h"
#include "services/consumer.h"
#include "services/result_spool.h"
#include "zaz_aradud_edera.h"

namespace {

using testing_support::kDeviceId;

constexpr const char* kCrashAfter = "ZAZ_CRASH_AFTER";  // file operations the child may make
constexpr const char* kCrashBody = "ZAZ_CRASH_BODY";    // the job's command
constexpr const char* kOperations = "/run/crash-operations";
constexpr const char* kRuns = "/run/crash-runs";
constexpr const char* kOutputs = "/vel/outputs/publish";
constexpr const char* kStatuses = "/vel/statuses/publish";
constexpr int kCrashed = 77;
const std::string kJobs = std::string("/vel/storage/api/jobs/") + kDeviceId;
const std::string kSpool = "/var/lib/zaz-aradud-edera";
const std::string kJob = "crash";
const std::string kStopped = "Выполнение команды прервано остановкой агента.";

// The file operations of a process that dies right after the last one it may make.
class crashing_files final : public helpers::file_operations {
 public:
  explicit crashing_files(long allowed) : allowed_(allowed) {}
  [[nodiscard]] long made() const { return made_; }

 protected:
  int before_change(const helpers::file_change& /*change*/) override {
    if (made_ == allowed_) std::_Exit(kCrashed);
    ++made_;
    return 0;
  }

 private:
  long allowed_;
  long made_ = 0;
};

// The child: the agent's start and one job's life, with the spool's file
// operations counted and cut off after ZAZ_CRASH_AFTER of them.
TEST(SpoolCrashChild, OneJobLife) {
  const char* allowed = std::getenv(kCrashAfter);
  if (allowed == nullptr) GTEST_SKIP() << "run by the crash tests";
  crashing_files files(std::stol(allowed));
  services::result_spool spool(services::state_paths(), helpers::system_clock(), files);
  spool.recover_interrupted();
  testing_support::recording_sleeper no_waits;
  agent::process_message({kJob, std::getenv(kCrashBody)}, no_waits, no_waits, spool);
  std::ofstream(kOperations) << files.made();
  std::_Exit(0);
}

struct scenario {
  const char* label;
  std::string body;
  std::string output;
  // The server's answers to the child's output messages.
  std::vector<devserver::response> output_answers;
};

class SpoolCrash : public testing_support::server_test {
 protected:
  // One life cut off after `allowed` operations; the number it made when it
  // was not cut off.
  std::optional<long> run_child(const scenario& s, long allowed) {
    std::filesystem::remove_all(kSpool);
    std::filesystem::remove(kRuns);
    std::filesystem::remove(kOperations);
    server.clear();
    server.answer("POST", kStatuses, {{.status = 200}});
    server.answer("POST", kOutputs, s.output_answers);
    ::setenv(kCrashAfter, std::to_string(allowed).c_str(), 1);
    ::setenv(kCrashBody, s.body.c_str(), 1);
    const auto child = testing_support::run_to_end({"/proc/self/exe", "--gtest_filter=SpoolCrashChild.OneJobLife"});
    ::unsetenv(kCrashAfter);
    EXPECT_TRUE(child.exit_code() == 0 || child.exit_code() == kCrashed) << child.out << child.err;
    if (child.exit_code() != 0) return std::nullopt;
    return std::stol(testing_support::read_file(kOperations));
  }

  // The restarted agent: the spool's start-up, a poll (with the redelivery
  // pass) while the server has no job, and, when the server still lacks the
  // job's final status, a poll that serves the job again. The server accepts
  // everything now.
  void restart_and_deliver(const scenario& s) {
    server.answer("POST", kStatuses, {{.status = 200}});
    server.answer("POST", kOutputs, {{.status = 200}});
    server.answer("GET", kJobs, {{.status = 404}});
    services::result_spool spool;
    spool.recover_interrupted();
    testing_support::recording_sleeper no_waits;
    services::consumer consumer(no_waits, helpers::http_helper({.max_body_bytes = helpers::kJobAnswerLimit}), spool);
    consumer.subscribe([&](models::job job) { agent::process_message(std::move(job), no_waits, no_waits, spool); });
    (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));
    if (server.statuses(kJob).size() > 1) return;
    server.answer("GET", kJobs, {{.body = R"({"JobId":")" + kJob + R"(","Body":")" + s.body + R"("})"}});
    (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));
  }

  // What the server holds and what the disk holds after the restart.
  void check_invariants(const scenario& s, long allowed) {
    SCOPED_TRACE(std::string(s.label) + ", cut off after operation " + std::to_string(allowed));
    const std::string runs = testing_support::file_exists(kRuns) ? testing_support::read_file(kRuns) : "";
    EXPECT_THAT(runs, testing::AnyOf("", "ran\n")) << "the command runs once at most";

    std::vector<std::string> finals;
    for (const auto& status : server.statuses(kJob)) {
      if (status != "Выполняется") finals.push_back(status);
    }
    ASSERT_FALSE(finals.empty()) << "a final status";
    EXPECT_LE(finals.size(), 2u) << "one report sent twice at most";
    EXPECT_THAT(finals, testing::Each(finals.front()));

    // The output messages in the order they were accepted; a message accepted
    // twice in a row counts once (a stop between the server's answer and the
    // progress record).
    const std::vector<std::string> whole = testing_support::output_messages(kJob, kDeviceId, s.output);
    std::vector<std::string> accepted;
    std::size_t in_order = 0;
    for (const auto& posted : server.requests("POST", kOutputs)) {
      const auto at = std::find(whole.begin(), whole.end(), posted->body);
      if (at != whole.end()) {
        EXPECT_LE(static_cast<std::size_t>(at - whole.begin()), in_order) << "a part past one not accepted";
        if (posted->status == 200 && static_cast<std::size_t>(at - whole.begin()) == in_order) ++in_order;
      }
      if (posted->status != 200) continue;
      if (!accepted.empty() && accepted.back() == posted->body) continue;
      accepted.push_back(posted->body);
    }
    if (finals.front() == "Ошибка") {
      const auto text = server.console_text(kJob);
      ASSERT_TRUE(text.has_value());
      EXPECT_THAT(*text, testing::StartsWith(kStopped));
    } else if (accepted != whole) {
      // The end was stored, the output not finished: what was kept, and why not the rest.
      EXPECT_EQ(finals.front(), "Выполнено");
      EXPECT_EQ(runs, "ran\n");
      const auto text = server.console_text(kJob);
      ASSERT_TRUE(text.has_value());
      const std::size_t note = text->rfind("Вывод команды обрезан: агент остановлен");
      ASSERT_NE(note, std::string::npos);
      // The output's start (none when it was still in memory), a line break
      // added where it was cut within a line.
      const std::string kept = text->substr(0, note);
      EXPECT_TRUE(kept.empty() || s.output.starts_with(kept) || s.output.starts_with(kept.substr(0, kept.size() - 1)))
          << kept.size();
    } else {
      EXPECT_EQ(runs, "ran\n");
    }

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(kSpool)) left.push_back(entry.path().filename());
    EXPECT_THAT(left, testing::ElementsAre("clock"));
    struct stat status {};
    ASSERT_EQ(::stat(kSpool.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((kSpool + "/clock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }

  void crash_at_every_operation(const scenario& s) {
    const std::optional<long> operations = run_child(s, std::numeric_limits<long>::max());
    ASSERT_TRUE(operations.has_value());
    restart_and_deliver(s);
    check_invariants(s, *operations);
    for (long allowed = 0; allowed < *operations && !HasFailure(); ++allowed) {
      ASSERT_FALSE(run_child(s, allowed).has_value());
      restart_and_deliver(s);
      check_invariants(s, allowed);
    }
  }
};

// Text that compresses to three quarters (six bits a character) and that
// plain messages carry as it is.
std::string random_text(std::size_t size) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 random(7);
  std::string text(size, '\0');
  for (auto& c : text) c = kAlphabet[random() % kAlphabet.size()];
  return text;
}

TEST_F(SpoolCrash, PlainOutput) {
  crash_at_every_operation({"plain", "echo ran >> /run/crash-runs; echo out", "out\n", {{.status = 200}}});
}

// Beyond the part size, compressed into two parts.
TEST_F(SpoolCrash, CompressedOutputOfSeveralParts) {
  const std::string output = random_text(6000000);
  testing_support::write_file("/run/crash-output", output);
  crash_at_every_operation(
      {"compressed", "echo ran >> /run/crash-runs; cat /run/crash-output", output, {{.status = 200}}});
}

TEST_F(SpoolCrash, ServerRefusingSomePublications) {
  const std::string output = random_text(6000000);
  testing_support::write_file("/run/crash-output", output);
  crash_at_every_operation({"refusing", "echo ran >> /run/crash-runs; cat /run/crash-output", output,
                            {{.status = 503}, {.status = 200}, {.status = 503}, {.status = 200}}});
}

}  // namespace
