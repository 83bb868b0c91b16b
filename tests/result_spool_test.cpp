#include "services/result_spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixed_clock.h"
#include "fixtures.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using services::job_result;
using services::output_form;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::captured_log;

// The spool's logic under a root of its own.
class ResultSpool : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/var/lib");
    captured_log().clear();
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static job_result plain(const std::string& job_id, const std::string& text) {
    return {.job_id = job_id,
            .device_id = "dev",
            .status = "Выполнено",
            .output_size = text.size(),
            .data = text,
            .data_size = text.size()};
  }

  const std::string root = testing_support::make_temp_dir("spool");
  const std::string directory = root + "/var/lib/zaz-aradud-edera";
  testing_support::fixed_clock clock{1800000000};
  services::result_spool spool{services::state_paths(root), clock};
};

TEST_F(ResultSpool, KeepsAResultUntilTheServerHasAllOfIt) {
  job_result result = plain("j-1", std::string("line\n\0bytes", 11));
  ASSERT_TRUE(spool.store(result));
  EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(result.finished, clock.at);

  auto pending = spool.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, "j-1");
  EXPECT_EQ(testing_support::read_file(pending[0].data_file), result.data);  // read when sent
  EXPECT_FALSE(pending[0].status_accepted);

  result.status_accepted = true;
  spool.record_progress(result);
  ASSERT_TRUE(spool.find("j-1").has_value());
  EXPECT_TRUE(spool.find("j-1")->status_accepted);
  EXPECT_EQ(spool.find("j-1")->parts_accepted, 0u);

  result.parts_accepted = 1;
  spool.record_progress(result);
  EXPECT_FALSE(spool.find("j-1").has_value());
  EXPECT_THAT(files(), IsEmpty());
  EXPECT_THAT(captured_log().records(), IsEmpty());
}

TEST_F(ResultSpool, DeliversOldestFirstWithinItsBounds) {
  job_result old = plain("old", "a");
  ASSERT_TRUE(spool.store(old));
  clock.at += 3600;
  job_result recent = plain("recent", "b");
  ASSERT_TRUE(spool.store(recent));
  std::vector<std::string> order;
  for (const auto& result : spool.pending()) order.push_back(result.job_id);
  EXPECT_THAT(order, ElementsAre("old", "recent"));

  clock.at = old.finished + services::result_spool::kMaxAgeSeconds + 1;
  order.clear();
  for (const auto& result : spool.pending()) order.push_back(result.job_id);
  EXPECT_THAT(order, ElementsAre("recent"));
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[result_spool]: Результат задачи [old] удалён из очереди: он старше 7 дней"));
}

TEST_F(ResultSpool, OldestResultsBeyondTheSizeBoundAreDropped) {
  // Two compressed outputs of 300 MiB (sparse files cost nothing here).
  for (const char* job : {"first", "second"}) {
    job_result result{.job_id = job, .device_id = "dev", .status = "Выполнено", .form = output_form::compressed};
    result.data_file = spool.new_output_file();
    testing_support::write_file(result.data_file, "");
    fs::resize_file(result.data_file, std::uintmax_t{300} << 20);
    result.output_size = result.data_size = std::uint64_t{300} << 20;
    ASSERT_TRUE(spool.store(result));
  }
  const auto pending = spool.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, "second");
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[result_spool]: Результат задачи [first] удалён из очереди: очередь больше 512 МиБ"));
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(ResultSpool, DamagedResultsAreMovedAsideAndTheOthersStay) {
  job_result good = plain("good", "fine");
  ASSERT_TRUE(spool.store(good));
  const struct {
    const char* label;
    std::string record;
    const char* output;  // nullptr: none
  } cases[] = {
      {"cut short", R"({"version":1,"jobId":"a","deviceId":"d","sta)", "x"},
      {"another version", R"({"version":2,"jobId":"b","deviceId":"d","status":"Ошибка","finished":1,"form":"plain",)"
                          R"("outputSize":1,"dataSize":1,"statusAccepted":false,"partsAccepted":0})", "x"},
      {"output missing", R"({"version":1,"jobId":"c","deviceId":"d","status":"Ошибка","finished":1,"form":"plain",)"
                         R"("outputSize":1,"dataSize":1,"statusAccepted":false,"partsAccepted":0})", nullptr},
      {"output shorter than recorded",
       R"({"version":1,"jobId":"e","deviceId":"d","status":"Ошибка","finished":1,"form":"compressed",)"
       R"("outputSize":9000000,"dataSize":4000000,"statusAccepted":true,"partsAccepted":0})", "short"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = directory + "/0000000000000000000" + std::to_string(n++);
    testing_support::write_file(name + ".result", c.record);
    if (c.output != nullptr) testing_support::write_file(name + ".output", c.output);
  }
  const auto pending = spool.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, "good");
  EXPECT_EQ(captured_log().texts(LOG_WARNING).size(), 4u);
  std::size_t aside = 0;
  for (const auto& name : files()) aside += name.ends_with(".damaged");
  EXPECT_EQ(aside, 4u + 3u);  // every record, and the outputs there were
  EXPECT_EQ(spool.pending().size(), 1u);  // moved aside once, not again
  EXPECT_EQ(captured_log().texts(LOG_WARNING).size(), 4u);
}

TEST_F(ResultSpool, CommandCutOffByAStopIsReportedNotRunAgain) {
  spool.command_started("cut", "dev");
  EXPECT_THAT(files(), ElementsAre("running"));
  const std::string partial = spool.new_output_file();
  testing_support::write_file(partial, "half a stream");

  clock.at += 300;
  services::result_spool restarted{services::state_paths(root), clock};
  restarted.recover_interrupted();
  const auto pending = restarted.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, "cut");
  EXPECT_EQ(pending[0].device_id, "dev");
  EXPECT_EQ(pending[0].status, "Ошибка");
  EXPECT_EQ(pending[0].form, output_form::plain);
  EXPECT_THAT(testing_support::read_file(pending[0].data_file),
              testing::StartsWith("Выполнение команды прервано остановкой агента. Команда запущена "));
  EXPECT_EQ(files().size(), 2u);  // the result; no marker, no partial output
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[result_spool]: Выполнение задачи [cut] прервано остановкой агента; команда не будет "
                          "выполнена повторно, серверу будет отправлен статус Ошибка"));

  // A marker whose result was stored already (the agent stopped in between).
  restarted.command_started("cut", "dev");
  restarted.recover_interrupted();
  EXPECT_EQ(restarted.pending().size(), 1u);
}

TEST_F(ResultSpool, SpoolThatCannotBeWrittenKeepsTheResultInMemory) {
  fs::create_directories(directory);
  ASSERT_EQ(mount("tiny", directory.c_str(), "tmpfs", 0, "size=16k"), 0);
  job_result result = plain("big", std::string(1 << 20, 'x'));
  EXPECT_FALSE(spool.store(result));
  EXPECT_TRUE(result.entry.empty());
  EXPECT_EQ(result.data.size(), 1u << 20);
  EXPECT_THAT(files(), IsEmpty());
  const auto warnings = captured_log().texts(LOG_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], testing::StartsWith("[result_spool]: Не удалось сохранить результат задачи [big]"));
  umount(directory.c_str());
}

}  // namespace
