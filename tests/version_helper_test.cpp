/*
 * Tests that version_helper::show_version_info writes its version banner to syslog, read back
 * through captured_log as severity and text records. The first case has no package installed and
 * expects two warnings, then the banner with empty values. The second builds an RPM with fixed
 * version, release and build time, records it as installed, and checks each banner line. The
 * fixture resets the time zone and the capture before every test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fixtures.h"
#include "helpers/version_helper.h"
#include "syslog_capture.h"

namespace {

using helpers::version_helper;
using testing::ElementsAre;
using testing_support::captured_log;
using testing_support::log_record;

class VersionReport : public testing::Test {
 protected:
  void SetUp() override {
    // Fixing UTC makes the dates print with a +00:00 offset, as the expected build date text
    // needs.
    setenv("TZ", "UTC0", 1);
    // Clearing here means each test sees only the records its own call produced.
    captured_log().clear();
  }
};

TEST_F(VersionReport, AgentNotInstalledGivesWarningsAndEmptyBanner) {
  version_helper::show_version_info();
  EXPECT_THAT(captured_log().records(),
              ElementsAre(log_record{LOG_WARNING,
                                     "[activity_storage_helper]: Не удалось получить информацию о пакете "
                                     "[zaz-aradud-edera]"},
                          log_record{LOG_WARNING, "Не удалось получить информацию о версии системного агента"},
                          log_record{LOG_INFO, "===Версия==="}, log_record{LOG_INFO, "Дата установки: "},
                          log_record{LOG_INFO, "RPM: "}, log_record{LOG_INFO, "Дата сборки: "}));
}

TEST_F(VersionReport, InstalledAgentPackage) {
  // The last argument is the build time in epoch seconds; shown in UTC, it is the build date
  // expected in the last record.
  const std::string rpm = testing_support::rpmbuild(ZAZ_SOURCE_DIR "/packaging/zaz-aradud-edera.spec",
                                                    {{"_sourcedir", ZAZ_SOURCE_DIR "/packaging"},
                                                     {"_agent_binary", ZAZ_AGENT_BINARY},
                                                     {"_agent_version", "1.4.2"},
                                                     {"_agent_release", "7"}},
                                                    1700000000);
  const std::string before = "Дата установки: " + testing_support::shell("date -Iseconds");
  testing_support::install_rpm_record(rpm);
  const std::string after = "Дата установки: " + testing_support::shell("date -Iseconds");

  version_helper::show_version_info();
  const auto records = captured_log().records();
  // ASSERT stops the test here, so the indexing below never reads past the end.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (log_record{LOG_INFO, "===Версия==="}));
  EXPECT_EQ(records[1].severity, LOG_INFO);
  // ISO 8601 texts of one zone order like the instants they name.
  EXPECT_GE(records[1].text + "\n", before);
  // The shell output ends in a newline, so one is appended to the logged text to compare like with
  // like.
  EXPECT_LE(records[1].text + "\n", after);
  EXPECT_EQ(records[2], (log_record{LOG_INFO, "RPM: zaz-aradud-edera-1.4.2-7.src.rpm"}));
  EXPECT_EQ(records[3], (log_record{LOG_INFO, "Дата сборки: 2023-11-14T22:13:20+00:00"}));
}

}  // namespace
