#include "services/result_spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <filesystem>
#include <functional>
#include <random>
#include <optional>

#include "helpers/file_operations.h"
#include "helpers/string_helper.h"
#include "services/output_collector.h"
#include "services/spooled_job.h"

#include "fixed_clock.h"
#include "fixtures.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using models::job_state;
using services::job_result;
using services::output_form;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::captured_log;

// The whole of a zlib stream of at most `bound` bytes and a line.
std::string inflated(const std::string& stream, std::size_t bound) {
  std::string out(bound + 4096, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                       stream.size()),
            Z_OK);
  out.resize(size);
  return out;
}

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
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().filename() != "clock") names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> pending_jobs(services::result_spool& from) {
    std::vector<std::string> jobs;
    for (const auto& result : from.pending()) jobs.push_back(result.job_id);
    return jobs;
  }

  static job_result plain(const std::string& job_id, const std::string& text) {
    return {.job_id = job_id,
            .device_id = "dev",
            .status = job_state::done,
            .output_size = text.size(),
            .data = text,
            .data_size = text.size()};
  }

  // A job whose agent is killed while `begin` is alive: its owner never ends.
  template <typename Begin>
  static services::spooled_job& killed_during(Begin begin) {
    alignas(services::spooled_job) static unsigned char storage[4][sizeof(services::spooled_job)];
    static int used = 0;
    return *new (storage[used++ % 4]) services::spooled_job(begin());
  }

  static std::string entry_of(const std::string& file) { return file.substr(0, file.rfind('.')); }

  // A new spool over the same directory, as after a restart of the agent.
  services::result_spool& restart() {
    restarted_ = std::make_unique<services::result_spool>(services::state_paths(root), clock);
    restarted_->recover_interrupted();
    return *restarted_;
  }

  const std::string root = testing_support::make_temp_dir("spool");
  const std::string directory = root + "/var/lib/zaz-aradud-edera";
  // 2027-01-15: a plausible wall clock, later than the agent's build.
  testing_support::fixed_clock clock{1800000000};
  services::result_spool spool{services::state_paths(root), clock};
  std::unique_ptr<services::result_spool> restarted_;
};

TEST_F(ResultSpool, KeepsAResultUntilTheServerHasAllOfIt) {
  const std::string text("line\n\0bytes", 11);
  job_result result = plain("j-1", text);
  ASSERT_TRUE(spool.store(result));
  EXPECT_EQ(result.finished, clock.at);

  auto pending = spool.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, "j-1");
  EXPECT_EQ(testing_support::read_file(pending[0].data_file), text);  // read when sent
  EXPECT_FALSE(pending[0].status_accepted);

  result.status_accepted = true;
  spool.record_progress(result);
  ASSERT_TRUE(spool.find("j-1").has_value());
  EXPECT_TRUE(spool.find("j-1")->status_accepted);
  EXPECT_TRUE(restart().find("j-1")->status_accepted);  // on disk too
  EXPECT_EQ(spool.find("j-1")->parts_accepted, 0u);

  result.parts_accepted = 1;
  spool.record_progress(result);
  EXPECT_FALSE(spool.find("j-1").has_value());
  EXPECT_THAT(files(), IsEmpty());
  EXPECT_THAT(captured_log().records(), IsEmpty());
}

// Job outputs may hold secrets: whatever mode the directory had, it becomes
// the agent's alone, and every file in it is created owner-only.
TEST_F(ResultSpool, DirectoryAndFilesArePrivate) {
  fs::create_directories(directory);
  fs::permissions(directory, fs::perms::all);
  ASSERT_EQ(::chown(directory.c_str(), 1000, 1000), 0);
  ::umask(0);
  spool.recover_interrupted();
  struct stat status {};
  ASSERT_EQ(::stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());

  services::spooled_job large = spool.begin("secret", "dev");
  large.append(std::string(6000000, 's'));
  EXPECT_EQ(large.finish(0).form, output_form::compressed);
  job_result small = plain("small", "text");
  ASSERT_TRUE(spool.store(small));
  ::umask(022);
  for (const auto& entry_file : fs::directory_iterator(directory)) {
    ASSERT_EQ(::stat(entry_file.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << entry_file.path();
  }
}

// The device a spool lives on: its true time, the clocks the agent reads, and
// the agent's restarts.
struct device {
  testing_support::fixed_clock& clock;
  std::function<void()> restart_agent;
  std::function<void()> agent_works;  // the spool is used (and saves its clock)
  std::string clock_file;
  std::int64_t real;  // the true time

  void lives(std::int64_t seconds) {
    clock.pass(seconds);
    real += seconds;
  }
  // Off for `off` seconds; the kernel boots unsynchronised with the wall clock
  // at `wall` (the battery-kept clock: right, unless given), and the agent
  // starts a minute later.
  void reboots(std::int64_t off, std::optional<std::int64_t> wall = std::nullopt) {
    real += off;
    clock.boot += "+";
    clock.monotonic_at = 0;
    clock.at = wall.value_or(real);
    clock.synchronised_now = false;
    lives(60);
    restart_agent();
  }
  // Time synchronisation sets the right time.
  void synchronises() {
    clock.at = real;
    clock.synchronised_now = true;
  }
  // The entries as an earlier version named them: by their sequence alone.
  void has_earlier_entry_names() {
    const std::string directory = clock_file.substr(0, clock_file.rfind('/'));
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      const std::string name = file.path().filename();
      const auto first = name.find('.');
      const auto suffix = name.rfind('.');
      if (name == "clock" || first == suffix) continue;
      std::filesystem::rename(file.path(), directory + "/" + name.substr(0, first) + name.substr(suffix));
    }
  }
  // The clock file as an earlier version wrote it: no synchronised reading.
  void has_earlier_clock_file() {
    const std::string text = testing_support::read_file(clock_file);
    const auto synced = text.find(R"(,"syncedBoot")");
    ASSERT_NE(synced, std::string::npos) << text;
    testing_support::write_file(clock_file, text.substr(0, synced) + "}");
  }
};

// Ages count the time the device lived through, whatever its wall clock does:
// across a reboot the time off counts only once the kernel says the wall clock
// is synchronised, and from a synchronised reading of the boot before. Results
// keep the order they were stored in.
TEST_F(ResultSpool, AgeIsTimeLivedThroughNotTheWallClock) {
  constexpr std::int64_t kMinute = 60;
  constexpr std::int64_t kHour = 3600;
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kYears26 = 26 * 365 * kDay;
  static constexpr std::int64_t kYear2000 = 946684800;  // a dead clock battery
  const struct {
    const char* label;
    bool synchronised;  // the wall clock while the results are stored
    std::function<void(device&)> then;
    std::int64_t age;  // of the older result, lived
    bool kept;
  } cases[] = {
      {"synchronised, the wall clock steps 26 years forward", true, [](device& d) { d.clock.at += kYears26; }, 0,
       true},
      {"synchronised, the wall clock steps a day back", true, [](device& d) { d.clock.at -= kDay; }, 0, true},
      {"8 days really pass", true, [](device& d) { d.lives(8 * kDay); }, 8 * kDay, false},
      {"6 days pass, then 26 years of wall clock", true,
       [](device& d) {
         d.lives(6 * kDay);
         d.clock.at += kYears26;
       },
       6 * kDay, true},
      {"rebooted 8 days later, synchronised", true,
       [](device& d) {
         d.reboots(8 * kDay);
         d.synchronises();
       },
       8 * kDay + kMinute, false},
      {"rebooted 8 days later, the right time but never synchronised", true,
       [](device& d) { d.reboots(8 * kDay); }, kMinute, true},
      {"rebooted into a past before the agent was built, not synchronised", true,
       [](device& d) { d.reboots(kHour, kYear2000); }, kMinute, true},
      {"rebooted an hour later, 26 years on by the wall clock, not synchronised", true,
       [](device& d) { d.reboots(kHour, d.real + kHour + kYears26); }, kMinute, true},
      {"the same, then synchronised", true,
       [](device& d) {
         d.reboots(kHour, d.real + kHour + kYears26);
         d.synchronises();
       },
       kHour + kMinute, true},
      {"8 days off with a dead battery, synchronised 21 minutes after the boot", true,
       [](device& d) {
         d.reboots(8 * kDay, kYear2000);
         d.lives(20 * kMinute);
         d.synchronises();
       },
       8 * kDay + 21 * kMinute, false},
      {"the same, the agent restarted before the synchronisation", true,
       [](device& d) {
         d.reboots(8 * kDay, kYear2000);
         d.lives(10 * kMinute);
         d.restart_agent();
         d.lives(10 * kMinute);
         d.synchronises();
       },
       8 * kDay + 21 * kMinute, false},
      {"4 days off with a dead battery, the agent restarted twice after the synchronisation: credited once", true,
       [](device& d) {
         d.reboots(4 * kDay, kYear2000);
         d.synchronises();
         d.restart_agent();
         d.lives(kHour);
         d.restart_agent();
       },
       4 * kDay + kHour + kMinute, true},
      {"stored unsynchronised, rebooted 8 days later, synchronised: no reading to count from", false,
       [](device& d) {
         d.reboots(8 * kDay);
         d.synchronises();
       },
       kMinute, true},
      {"stored unsynchronised, synchronised an hour later, rebooted 8 days later, synchronised", false,
       [](device& d) {
         d.lives(kHour);
         d.synchronises();
         d.agent_works();
         d.reboots(8 * kDay);
         d.synchronises();
       },
       8 * kDay + kHour + kMinute, false},
      {"entries named by an earlier version, the agent restarted daily for 8 days: named once", true,
       [](device& d) {
         d.has_earlier_entry_names();
         d.restart_agent();
         for (int day = 0; day < 8; ++day) {
           d.lives(kDay);
           d.restart_agent();
         }
       },
       8 * kDay, false},
      {"an earlier version's clock file, rebooted 8 days later, synchronised", true,
       [](device& d) {
         d.has_earlier_clock_file();
         d.reboots(8 * kDay);
         d.synchronises();
       },
       kMinute, true},
      {"an earlier version's clock file, the agent upgraded within the boot, rebooted 8 days later, synchronised",
       true,
       [](device& d) {
         d.has_earlier_clock_file();
         d.restart_agent();
         d.reboots(8 * kDay);
         d.synchronises();
       },
       8 * kDay + kMinute, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(directory);
    clock = testing_support::fixed_clock{1800000000};
    clock.synchronised_now = c.synchronised;
    services::result_spool fresh{services::state_paths(root), clock};
    services::result_spool* now = &fresh;
    fresh.recover_interrupted();
    job_result first = plain("first", "a");
    job_result second = plain("second", "b");
    ASSERT_TRUE(fresh.store(first));
    clock.at -= 3600;  // a step back between the two: the order stays
    ASSERT_TRUE(fresh.store(second));
    clock.at += 3600;
    device on{.clock = clock,
              .restart_agent = [&] { now = &restart(); },
              .agent_works = [&] { (void)now->pending(); },
              .clock_file = directory + "/clock",
              .real = clock.at};
    c.then(on);
    EXPECT_EQ(now->describe().oldest_age, c.age);
    const std::vector<std::string> kept{"first", "second"};
    EXPECT_EQ(pending_jobs(*now), c.kept ? kept : std::vector<std::string>());
  }
}

TEST_F(ResultSpool, OldestResultsBeyondTheSizeBoundAreDropped) {
  // Two compressed outputs of 300 MiB (sparse files cost nothing here).
  for (const char* job : {"first", "second"}) {
    job_result result{.job_id = job, .device_id = "dev", .status = job_state::done, .form = output_form::compressed};
    result.data_file = directory + "/stream-of-" + job;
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
  // What a running output may take is what the bound leaves.
  EXPECT_LT(spool.output_budget(), (std::uint64_t{512 - 300}) << 20);
}

// A damaged record never lets its job run again: the job, known from the
// entry's name, gets "Ошибка" and why. Files set aside count against the
// bounds and expire with them.
TEST_F(ResultSpool, DamagedRecordsBecomeErrorsOfTheirJobsAndExpire) {
  job_result good = plain("good", "fine");
  ASSERT_TRUE(spool.store(good));
  const std::string valid = R"({"version":1,"jobId":"b","deviceId":"d","status":"Выполнено","finished":1,)"
                            R"("form":"plain","outputSize":1,"dataSize":1,"statusAccepted":false,"partsAccepted":0})";
  const struct {
    const char* label;
    std::string name;
    std::string record;
    const char* output;  // nullptr: none
    const char* job;     // the job reported "Ошибка"; nullptr: unknown
  } cases[] = {
      {"cut short", "00000000000000000011.0.cut", R"({"version":1,"jobId":"cut","deviceId":"d","sta)", "x", "cut"},
      {"another version", "00000000000000000012.0.job%2F7", std::string(valid).replace(11, 1, "2"), "x", "job/7"},
      {"output missing", "00000000000000000013.0.gone", valid, nullptr, "gone"},
      {"an earlier version's name", "00000000000000000014", R"({"version":)", "x", nullptr},
  };
  for (const auto& c : cases) {
    testing_support::write_file(directory + "/" + c.name + ".result", c.record);
    if (c.output != nullptr) testing_support::write_file(directory + "/" + c.name + ".output", c.output);
  }
  services::result_spool& now = restart();
  EXPECT_THAT(pending_jobs(now), ElementsAre("good", "cut", "job/7", "gone"));
  for (const auto& result : now.pending()) {
    if (result.job_id == "good") continue;
    EXPECT_EQ(result.status, job_state::failed);
    EXPECT_THAT(testing_support::read_file(result.data_file),
                testing::StartsWith("Запись о результате команды повреждена"));
  }
  EXPECT_EQ(captured_log().texts(LOG_WARNING).size(), 4u);
  EXPECT_EQ(now.describe().damaged, 4u);
  services::result_spool& again = restart();
  EXPECT_EQ(again.pending().size(), 4u);  // set aside once, not again
  EXPECT_EQ(captured_log().texts(LOG_WARNING).size(), 4u);

  clock.pass(services::result_spool::kMaxAgeSeconds + 1);
  EXPECT_THAT(again.pending(), IsEmpty());
  EXPECT_EQ(again.describe().damaged, 0u);
  EXPECT_THAT(files(), IsEmpty());
}

// A record that cannot be read for a passing reason (no descriptor left) is
// read again at the next pass, not set aside. Not under the sanitizers: their
// runtime needs descriptors of its own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(ResultSpool, PassingReadFailuresAreTriedAgain) {
  job_result result = plain("later", "text");
  ASSERT_TRUE(spool.store(result));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    held.push_back(fd);
  }
  services::result_spool starved{services::state_paths(root), clock};
  const auto while_starved = starved.pending();
  for (const int fd : held) ::close(fd);
  EXPECT_THAT(while_starved, IsEmpty());
  EXPECT_THAT(pending_jobs(starved), ElementsAre("later"));
  EXPECT_EQ(starved.describe().damaged, 0u);
}
#endif

TEST_F(ResultSpool, CommandCutOffByAStopIsReportedNotRunAgain) {
  (void)killed_during([&] { return spool.begin("cut", "dev"); });
  ASSERT_THAT(files(), ElementsAre(testing::EndsWith(".cut.result")));
  const std::string entry = entry_of(files()[0]);
  testing_support::write_file(directory + "/" + entry + ".partial", "half a stream");
  testing_support::write_file(directory + "/.running.tmp", "a write cut short");

  clock.pass(300);
  services::result_spool& now = restart();
  const auto pending = now.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, "cut");
  EXPECT_EQ(pending[0].device_id, "dev");
  EXPECT_EQ(pending[0].status, job_state::failed);
  EXPECT_EQ(pending[0].form, output_form::plain);
  EXPECT_THAT(testing_support::read_file(pending[0].data_file),
              testing::StartsWith("Выполнение команды прервано остановкой агента. Команда запущена "));
  EXPECT_THAT(files(), ElementsAre(testing::EndsWith(".output"), testing::EndsWith(".result")))
      << "no marker, partial output or temporary file";
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[result_spool]: Выполнение задачи [cut] прервано остановкой агента; команда не будет "
                          "выполнена повторно, серверу будет отправлен статус Ошибка"));

  // An earlier version's marker whose result was stored already (it stopped
  // in between), and one whose job has no result yet.
  testing_support::write_file(directory + "/running", R"({"jobId":"cut","deviceId":"dev","started":1})");
  EXPECT_THAT(pending_jobs(restart()), ElementsAre("cut"));
  testing_support::write_file(directory + "/running", R"({"jobId":"older","deviceId":"dev","started":1})");
  EXPECT_THAT(pending_jobs(restart()), ElementsAre("cut", "older"));
  EXPECT_THAT(files(), testing::Not(testing::Contains("running")));
}

// The command's end is stored before its output is finished: a stop in
// between keeps the real status, the output written so far and a line saying
// the rest was cut.
TEST_F(ResultSpool, StoredEndKeepsItsStatusAndTheOutputWrittenSoFar) {
  std::string printed;
  for (std::int64_t line = 0; printed.size() < 8000000; ++line) printed += "line " + std::to_string(line * 7919) + "\n";
  killed_during([&] { return spool.begin("long", "dev"); }).command_ended(0);
  const std::string entry = entry_of(files()[0]);
  // The stream as far as it had reached the file.
  std::string stream;
  ASSERT_EQ(helpers::string_helper::compress_string(printed, stream, 9), 0);
  testing_support::write_file(directory + "/" + entry + ".partial", stream.substr(0, stream.size() / 2));

  const auto pending = restart().pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].status, job_state::done);
  const std::string kept = testing_support::read_file(pending[0].data_file);
  const std::string sent = pending[0].form == output_form::plain ? kept : inflated(kept, printed.size());
  const std::size_t cut = sent.rfind("\nВывод команды обрезан: ");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_GT(cut, 1000000u);
  EXPECT_EQ(sent.substr(0, cut), printed.substr(0, cut));
  EXPECT_THAT(files(), ElementsAre(testing::EndsWith(".output"), testing::EndsWith(".result")));
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[result_spool]: Вывод задачи [long] обрезан: агент остановлен до того, как весь вывод "
                          "был сохранён"));
}

// File operations that a test can have refused: all, or those `only` names.
class refusing_files final : public helpers::file_operations {
 public:
  bool refuse = false;
  std::function<bool(const helpers::file_change&)> only;

 protected:
  int before_change(const helpers::file_change& change) override {
    return refuse && (!only || only(change)) ? EIO : 0;
  }
  void after_change(const helpers::file_change& change, helpers::io_result outcome) override {
    if (change.what == helpers::file_change::kind::create && outcome.ok() && change.path.ends_with(".partial")) {
      output_file = change.file;
    }
  }

 public:
  int output_file = -1;  // the compressed output's, once created
};

bool is_unlink(const helpers::file_change& change) { return change.what == helpers::file_change::kind::unlink; }

// A result whose record the disk does not let go stays known, and its record
// says the server has it all: forgotten, it would be sent again after a
// restart. A later pass removes it.
TEST_F(ResultSpool, ResultWhoseRecordCannotBeRemovedStaysKnown) {
  refusing_files disk;
  services::result_spool refused{services::state_paths(root), clock, disk};
  job_result result = plain("j", "text");
  ASSERT_TRUE(refused.store(result));
  disk.refuse = true;
  disk.only = is_unlink;
  result.status_accepted = true;
  result.parts_accepted = 1;
  refused.record_progress(result);
  EXPECT_EQ(refused.presence("j"), services::result_spool::job_presence::stored);
  const auto warnings = captured_log().texts(LOG_WARNING);
  EXPECT_THAT(warnings, testing::Not(IsEmpty()));
  EXPECT_THAT(warnings, testing::Each(testing::StartsWith("[result_spool]: Не удалось удалить файл [")));
  // The disk says the server has it all: a restart sends nothing again and lets the files go.
  EXPECT_THAT(pending_jobs(restart()), IsEmpty());
  EXPECT_THAT(files(), IsEmpty());
}

// Why an output was cut outlives a stop that came before it was stored.
TEST_F(ResultSpool, CutOutputKeepsItsReasonAcrossARestart) {
  refusing_files disk;
  disk.refuse = true;
  disk.only = [&disk](const helpers::file_change& change) {
    return change.what == helpers::file_change::kind::append && change.file == disk.output_file;
  };
  services::result_spool refusing{services::state_paths(root), clock, disk};
  services::spooled_job& job = killed_during([&] { return refusing.begin("cut", "dev"); });
  std::mt19937_64 random(3);
  std::string printed(6000000, '\0');
  for (auto& c : printed) c = static_cast<char>(random());
  job.append(printed);  // beyond the part size: compressed into a file the disk refuses
  job.command_ended(0);

  const auto pending = restart().pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].status, job_state::done);
  EXPECT_THAT(testing_support::read_file(pending[0].data_file),
              testing::HasSubstr("Вывод команды обрезан: не удалось записать вывод на диск: "));
}

// A record that cannot be read at all (here a directory: EISDIR) is set
// aside, and its job, known from the entry's name, is reported, not run again.
TEST_F(ResultSpool, RecordThatCannotBeReadKeepsItsJob) {
  fs::create_directories(directory + "/00000000000000000007.0.lost.result");
  services::result_spool& now = restart();
  EXPECT_THAT(pending_jobs(now), ElementsAre("lost"));
  EXPECT_EQ(now.find("lost")->status, job_state::failed);
  EXPECT_EQ(now.describe().damaged, 1u);
}

// A disk that refuses the record of an acceptance: the spool remembers it for
// the life of the process (a re-read of the directory included), so what the
// server has is never sent again.
TEST_F(ResultSpool, ProgressTheDiskRefusedIsKeptInMemory) {
  refusing_files disk;
  services::result_spool refused{services::state_paths(root), clock, disk};
  job_result result = plain("j", "text");
  ASSERT_TRUE(refused.store(result));
  disk.refuse = true;
  result.status_accepted = true;
  refused.record_progress(result);
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              ElementsAre("[result_spool]: Не удалось обновить запись о результате задачи [j]; принятое сервером "
                          "помнится до остановки агента"));
  EXPECT_TRUE(refused.find("j")->status_accepted);
  testing_support::write_file(directory + "/by-hand", "");  // the index is read again
  EXPECT_TRUE(refused.find("j")->status_accepted);
  EXPECT_FALSE(restart().find("j")->status_accepted);  // the disk never had it
}

// The index is the directory: after a restart, and after another hand
// changed the directory.
TEST_F(ResultSpool, IndexFollowsTheDirectory) {
  for (const char* job : {"a", "b", "c"}) {
    job_result result = plain(job, job);
    ASSERT_TRUE(spool.store(result));
  }
  EXPECT_THAT(pending_jobs(restart()), ElementsAre("a", "b", "c"));
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().ends_with(".b.result")) fs::remove(entry.path());
  }
  EXPECT_THAT(pending_jobs(spool), ElementsAre("a", "c"));
}

TEST_F(ResultSpool, SpoolThatCannotBeWrittenKeepsTheResultInMemory) {
  fs::create_directories(directory);
  ASSERT_EQ(mount("tiny", directory.c_str(), "tmpfs", 0, "size=16k"), 0);
  job_result result = plain("big", std::string(1 << 20, 'x'));
  EXPECT_FALSE(spool.store(result));
  // Known and offered for the life of the process all the same.
  EXPECT_EQ(spool.presence("big"), services::result_spool::job_presence::stored);
  EXPECT_THAT(pending_jobs(spool), ElementsAre("big"));
  EXPECT_EQ(result.data.size(), 1u << 20);
  EXPECT_THAT(files(), IsEmpty());
  const auto warnings = captured_log().texts(LOG_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], testing::StartsWith("[result_spool]: Не удалось сохранить результат задачи [big]"));
  umount(directory.c_str());
}

}  // namespace
