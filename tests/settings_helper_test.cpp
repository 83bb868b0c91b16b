#include <gtest/gtest.h>
#include <syslog.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "helpers/settings_helper.h"
#include "syslog_capture.h"

namespace {

using helpers::config_map;
using helpers::settings_helper;
using testing_support::captured_log;
using testing_support::kConfigPath;
using testing_support::kIsoInfoPath;
using testing_support::log_record;
using testing_support::remove_path;
using testing_support::write_file;

constexpr const char* kScratchFile = "/run/settings_helper_test/conf";
const std::string kNoIsoInfo = "[settings_helper]: Failed to read '/var/lib/tarn-iso-info' file or file is empty!\n";
const std::string kNoIsoInfoBare = "Failed to read '/var/lib/tarn-iso-info' file or file is empty!\n";
const std::string kNoBaseUrl = "[settings_helper]: 'base_url' not found in config\n";

// The map a configuration file with this text would give.
config_map config_from(const std::string& text) {
  write_file(kScratchFile, text);
  return helpers::os_helper::read_pairs(kScratchFile);
}

std::string loaded_message(std::size_t count) {
  return "[settings_helper]: конфиг загружен, параметров: " + std::to_string(count);
}

struct level_case {
  const char* label;
  std::string text;
  int expected;
};

TEST(LogLevel, FollowsTheExactValue) {
  const std::vector<level_case> cases = {
      {"absent", "other=1\n", LOG_INFO},
      {"debug", "log_level=debug\n", LOG_DEBUG},
      {"info", "log_level=info\n", LOG_INFO},
      {"warning", "log_level=warning\n", LOG_WARNING},
      {"error", "log_level=error\n", LOG_ERR},
      {"quoted", "log_level=\"error\"\n", LOG_ERR},
      {"upper case", "log_level=DEBUG\n", LOG_INFO},
      {"spaces around the equals sign", "log_level = debug\n", LOG_INFO},
      {"carriage return", "log_level=debug\r\n", LOG_INFO},
      {"unknown word", "log_level=verbose\n", LOG_INFO},
      {"syslog number", "log_level=7\n", LOG_INFO},
      {"first line wins", "log_level=error\nlog_level=debug\n", LOG_ERR},
  };
  captured_log().clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(settings_helper::log_level_of(config_from(c.text)), c.expected);
  }
  EXPECT_TRUE(captured_log().records().empty());
}

struct delay_case {
  const char* label;
  std::string text;
  int expected;
  const char* warned_value;  // nullptr: no warning
};

TEST(JobsPollDelay, AcceptsOnlyWholePositiveNumbers) {
  const std::vector<delay_case> cases = {
      {"absent", "other=1\n", 600, nullptr},
      {"quotes only", "jobs_poll_delay=\"\"\n", 600, nullptr},
      {"plain", "jobs_poll_delay=30\n", 30, nullptr},
      {"quoted", "jobs_poll_delay=\"45\"\n", 45, nullptr},
      {"leading space", "jobs_poll_delay= 30\n", 30, nullptr},
      {"leading white space of every kind", "jobs_poll_delay=\t\v\f\r 30\n", 30, nullptr},
      {"plus sign", "jobs_poll_delay=+30\n", 30, nullptr},
      {"leading zero", "jobs_poll_delay=030\n", 30, nullptr},
      {"one", "jobs_poll_delay=1\n", 1, nullptr},
      {"largest int", "jobs_poll_delay=2147483647\n", 2147483647, nullptr},
      {"trailing space", "jobs_poll_delay=30 \n", 600, "30 "},
      {"trailing carriage return", "jobs_poll_delay=30\r\n", 600, "30\r"},
      {"zero", "jobs_poll_delay=0\n", 600, "0"},
      {"negative", "jobs_poll_delay=-5\n", 600, "-5"},
      {"unit suffix", "jobs_poll_delay=10s\n", 600, "10s"},
      {"word", "jobs_poll_delay=abc\n", 600, "abc"},
      {"space inside", "jobs_poll_delay=3 0\n", 600, "3 0"},
      {"beyond int", "jobs_poll_delay=2147483648\n", 600, "2147483648"},
      {"far beyond long", "jobs_poll_delay=99999999999999999999\n", 600, "99999999999999999999"},
      {"below int", "jobs_poll_delay=-2147483649\n", 600, "-2147483649"},
      {"two signs", "jobs_poll_delay=+-5\n", 600, "+-5"},
      {"sign alone", "jobs_poll_delay=+\n", 600, "+"},
      {"white space alone", "jobs_poll_delay= \n", 600, " "},
      {"hexadecimal", "jobs_poll_delay=0x10\n", 600, "0x10"},
      {"fraction", "jobs_poll_delay=1.5\n", 600, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    EXPECT_EQ(settings_helper::jobs_poll_delay_of(config_from(c.text)), c.expected);
    std::vector<log_record> expected_log;
    if (c.warned_value != nullptr) {
      expected_log.push_back({LOG_WARNING, "[settings_helper]: 'jobs_poll_delay' has invalid value '" +
                                               std::string(c.warned_value) + "', using default 600"});
    }
    EXPECT_EQ(captured_log().records(), expected_log);
  }
}

TEST(GetConf, LoadsTheFileOnceAndKeepsIt) {
  write_file(kConfigPath, "log_level=warning\njobs_poll_delay=45\nbase_url=first\nbase_url=second\n");
  captured_log().clear();
  const config_map& conf = settings_helper::get_conf();
  EXPECT_EQ(conf, (config_map{{"base_url", "first"}, {"jobs_poll_delay", "45"}, {"log_level", "warning"}}));
  EXPECT_EQ(settings_helper::get_log_level(), LOG_WARNING);
  EXPECT_EQ(settings_helper::get_jobs_poll_delay(), 45);

  write_file(kConfigPath, "log_level=debug\n");
  EXPECT_EQ(&settings_helper::get_conf(), &conf);
  EXPECT_EQ(settings_helper::get_log_level(), LOG_WARNING);
  EXPECT_EQ(captured_log().records(), (std::vector<log_record>{{LOG_DEBUG, loaded_message(3)}}));
}

TEST(GetConf, MissingFileLoadsAnEmptyMapOnce) {
  remove_path(kConfigPath);
  captured_log().clear();
  EXPECT_TRUE(settings_helper::get_conf().empty());
  EXPECT_EQ(settings_helper::get_log_level(), LOG_INFO);
  EXPECT_EQ(settings_helper::get_jobs_poll_delay(), 600);
  EXPECT_EQ(captured_log().records(), (std::vector<log_record>{{LOG_DEBUG, loaded_message(0)}}));
}

TEST(GetConf, ConcurrentFirstUseLoadsOnce) {
  write_file(kConfigPath, "a=1\nb=2\n");
  captured_log().clear();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const config_map*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(i)] = &settings_helper::get_conf();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const config_map* conf : seen) {
    ASSERT_EQ(conf, seen.front());
    EXPECT_EQ(conf->size(), 2U);
  }
  EXPECT_EQ(captured_log().records(), (std::vector<log_record>{{LOG_DEBUG, loaded_message(2)}}));
}

TEST(TarnIsoDe, IsReadAfreshAtEveryCall) {
  remove_path(kIsoInfoPath);
  EXPECT_EQ(settings_helper::get_tarn_iso_de(), "");
  write_file(kIsoInfoPath, "VERSION=12\nDE=lum-d-12\n");
  EXPECT_EQ(settings_helper::get_tarn_iso_de(), "lum-d-12");
  write_file(kIsoInfoPath, "DE=\"lum-t-12\"\n");
  EXPECT_EQ(settings_helper::get_tarn_iso_de(), "lum-t-12");
}

TEST(ServerAddress, ComesFromTheConfigurationWhenTheImageHasDe) {
  write_file(kConfigPath, "base_url=\"vel.example\"\nbase_url=other\nregister_path=/reg\ntrel5connect=/opt/t5\n");
  write_file(kIsoInfoPath, "DE=lum-d-12\n");
  settings_helper::get_conf();
  captured_log().clear();
  EXPECT_EQ(settings_helper::get_server_adress(), "vel.example");
  EXPECT_EQ(settings_helper::get_server_adress("any profile"), "vel.example");
  EXPECT_EQ(settings_helper::get_register_path(), "/reg");
  EXPECT_EQ(settings_helper::get_trel5connect_path(), "/opt/t5");
  EXPECT_TRUE(captured_log().records().empty());
}

TEST(ServerAddress, WithoutDeTheConfigurationIsNotConsulted) {
  write_file(kConfigPath, "trel5connect=/opt/t5\n");
  settings_helper::get_conf();
  for (const char* iso_info : {static_cast<const char*>(nullptr), "VERSION=12\n", "DE=\"\"\n"}) {
    SCOPED_TRACE(iso_info == nullptr ? "missing file" : iso_info);
    if (iso_info == nullptr) {
      remove_path(kIsoInfoPath);
    } else {
      write_file(kIsoInfoPath, iso_info);
    }
    captured_log().clear();
    EXPECT_EQ(settings_helper::get_server_adress(), "");
    EXPECT_EQ(settings_helper::get_register_path(), "");
    EXPECT_EQ(settings_helper::get_server_adress(), "");
    EXPECT_EQ(settings_helper::get_trel5connect_path(), "/opt/t5");
    EXPECT_EQ(captured_log().records(), (std::vector<log_record>{{LOG_CRIT, kNoIsoInfo},
                                                                 {LOG_CRIT, kNoIsoInfoBare},
                                                                 {LOG_CRIT, kNoIsoInfo}}));
  }
}

TEST(ServerAddress, MissingKeysAreReportedAtEveryCall) {
  write_file(kConfigPath, "unrelated=1\n");
  write_file(kIsoInfoPath, "DE=lum-d-12\n");
  settings_helper::get_conf();
  captured_log().clear();
  EXPECT_EQ(settings_helper::get_server_adress(), "");
  EXPECT_EQ(settings_helper::get_server_adress(), "");
  EXPECT_EQ(settings_helper::get_register_path(), "");
  EXPECT_EQ(settings_helper::get_trel5connect_path(), "");
  EXPECT_EQ(captured_log().records(),
            (std::vector<log_record>{{LOG_CRIT, kNoBaseUrl},
                                     {LOG_CRIT, kNoBaseUrl},
                                     {LOG_CRIT, "[settings_helper]: 'register_path' not found in config\n"},
                                     {LOG_CRIT, "[settings_helper]: 'trel5connect' not found in config\n"}}));
}

// A device with a profile and a registration, as the banner reads them.
void provision_identity() {
  write_file("/etc/zaz-aradud-edera/profile", "teacher\n");
  write_file("/etc/zaz-aradud-edera/registration", "0f8fad5b-d9cb-469f-a165-70867728950e\r\n");
}

std::vector<log_record> banner_with(const std::vector<log_record>& before_server,
                                    const std::vector<log_record>& before_delay,
                                    const std::vector<log_record>& before_ping, int jobs_poll_delay) {
  std::vector<log_record> expected = {
      {LOG_INFO, "===Настройки==="},
      {LOG_INFO, "Профиль: teacher"},
      {LOG_INFO, "Идентификатор устройства: 0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  auto append = [&expected](const std::vector<log_record>& records) {
    expected.insert(expected.end(), records.begin(), records.end());
  };
  append(before_server);
  append(before_delay);
  append(before_ping);
  expected.push_back({LOG_INFO, "Интервал опроса задач при отсутствии job (сек): " + std::to_string(jobs_poll_delay)});
  return expected;
}

TEST(ShowSettings, PrintsTheBannerInOrder) {
  testing_support::provision_device("jobs_poll_delay=120\n");
  provision_identity();
  settings_helper::get_conf();
  captured_log().clear();
  settings_helper::show_settings();
  EXPECT_EQ(captured_log().records(),
            banner_with({{LOG_INFO, "Сервер: vel.school.test"}},
                        {{LOG_INFO, "Задержка опроса сервера в минутах: 1"}},
                        {{LOG_INFO, "Задержка отправки пинга: 5"}}, 120));
}

TEST(ShowSettings, WithoutDeTheRecordsReportBetweenTheLines) {
  testing_support::provision_device();
  remove_path(kIsoInfoPath);
  provision_identity();
  settings_helper::get_conf();
  captured_log().clear();
  settings_helper::show_settings();
  EXPECT_EQ(captured_log().records(),
            banner_with({{LOG_CRIT, kNoIsoInfo}, {LOG_INFO, "Сервер: "}},
                        {{LOG_CRIT, kNoIsoInfo}, {LOG_INFO, "Задержка опроса сервера в минутах: 1"}},
                        {{LOG_CRIT, kNoIsoInfo}, {LOG_INFO, "Задержка отправки пинга: 5"}}, 600));
}

TEST(ShowSettings, WithoutBaseUrlTheRecordsReportBetweenTheLines) {
  write_file(kConfigPath, "jobs_poll_delay=soon\n");
  write_file(kIsoInfoPath, "DE=lum-d-12\n");
  provision_identity();
  settings_helper::get_conf();
  captured_log().clear();
  settings_helper::show_settings();
  const log_record bad_delay{LOG_WARNING, "[settings_helper]: 'jobs_poll_delay' has invalid value 'soon', using default 600"};
  auto expected = banner_with({{LOG_CRIT, kNoBaseUrl}, bad_delay, {LOG_INFO, "Сервер: "}},
                              {{LOG_CRIT, kNoBaseUrl}, {LOG_INFO, "Задержка опроса сервера в минутах: 1"}},
                              {{LOG_CRIT, kNoBaseUrl}, {LOG_INFO, "Задержка отправки пинга: 5"}}, 600);
  expected.insert(expected.end() - 1, bad_delay);
  EXPECT_EQ(captured_log().records(), expected);
}

TEST(ShowSettings, UnregisteredDeviceWithoutProfilePrintsEmptyValues) {
  testing_support::provision_device();
  remove_path("/etc/zaz-aradud-edera/profile");
  remove_path("/etc/zaz-aradud-edera/registration");
  settings_helper::get_conf();
  captured_log().clear();
  settings_helper::show_settings();
  const auto texts = captured_log().texts(LOG_INFO);
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[1], "Профиль: ");
  EXPECT_EQ(texts[2], "Идентификатор устройства: ");
}

}  // namespace
