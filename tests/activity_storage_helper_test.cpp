/*
 * Checks how activity_storage_helper gathers device facts: the device uptime through cat of
 * /proc/uptime, the agent's uptime from a clock, install stamps, OS version and release text, and
 * RPM package records through an rpm query. Pure parsers (install_stamp_of, os_version_of,
 * parse_uptime, parse_rpm_information) are driven by case tables. The getters run against files
 * and tools placed on the test machine by testing_support helpers, and the syslog records they
 * write are captured and compared. Tests on the ActivityStorage fixture share a UTC zone and start
 * with an empty capture. The last tests compare read_like_cat with cat and check that
 * activity_sources keeps its command answers until their source changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>

#include "fixed_clock.h"
#include "fixtures.h"
#include "helpers/activity_storage_helper.h"
#include "services/activity_sources.h"
#include "services/environment_service.h"
#include "services/executor.h"
#include "syslog_capture.h"

namespace {

using helpers::activity_storage_helper;
using helpers::rpm_information;
using testing::ElementsAre;
using testing_support::captured_log;
using testing_support::log_record;
using testing_support::shell;
using testing_support::write_file;

// Build time of every package built below; with the zone at UTC0 the rpm query prints it as
// 2023-11-14T22:13:20+00:00, the text the build_date checks expect.
constexpr long kBuildTime = 1700000000;  // 2023-11-14T22:13:20+00:00

// The single warning get_rpm_information logs for any failure, whatever its cause; the package
// text goes in as passed, pipelines included.
log_record package_warning(const std::string& package) {
  return {LOG_WARNING, "[activity_storage_helper]: Не удалось получить информацию о пакете [" + package + "]"};
}

// Fixture for tests that touch files, commands or the log; the plain TEST cases call parsers that
// need none of these.
class ActivityStorage : public testing::Test {
 protected:
  void SetUp() override {
    // The dates of the package query are printed in the zone of the process.
    setenv("TZ", "UTC0", 1);
    // Starting empty lets each test match the whole capture with ElementsAre or empty().
    captured_log().clear();
  }
};

// get_arm_uptime takes the first of exactly two blank-separated fields; any other field count
// gives 0 with nothing logged, while a first field that is no number in range gives 0 and a
// warning naming that field.
TEST_F(ActivityStorage, DeviceUptimeTexts) {
  const struct {
    const char* label;
    const char* text;
    double uptime;
    const char* warned_field;  // nullptr: nothing logged
  } cases[] = {
      {"two numbers", "350735.47 1203301.92\n", 350735.47, nullptr},
      {"text after the number", "12.5s 3\n", 12.5, nullptr},
      {"one field", "350735.47\n", 0, nullptr},
      {"three fields", "1 2 3\n", 0, nullptr},
      {"leading blank makes three fields", " 12.5 3\n", 0, nullptr},
      {"first field a word", "up 1203301.92\n", 0, "up"},
      {"first field out of range", "1e999 5\n", 0, "1e999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file("/run/testbed/uptime", c.text);
    // Cleared per case, so each case sees only the records its own call wrote.
    captured_log().clear();
    // Exact comparison of doubles: the text must convert to the same double as the literal, and
    // every failure must give exactly 0.
    EXPECT_EQ(activity_storage_helper::get_arm_uptime(), c.uptime);
    if (c.warned_field == nullptr) {
      EXPECT_TRUE(captured_log().records().empty());
    } else {
      EXPECT_THAT(captured_log().records(),
                  ElementsAre(log_record{LOG_WARNING, std::string("[activity_storage_helper]: Не удалось разобрать "
                                                                  "аптайм устройства [") +
                                                          c.warned_field + "]"}));
    }
  }
}

// When cat itself fails, the uptime is 0 and the warning carries the raw status and cat's message
// as printed.
TEST_F(ActivityStorage, DeviceUptimeWhenCatFails) {
  // A FIFO is no file the agent reads itself: the command reads it, here in vain.
  shell("mkfifo /run/testbed/uptime-fifo && mount --bind /run/testbed/uptime-fifo /proc/uptime");
  // The script exits with 1, which the warning shows as code 256: the code is logged as a wait
  // status, just as exit 3 shows as 768 in ClearCommandResult.
  testing_support::override_tool("cat", "#!/bin/sh\nprintf 'cat: /proc/uptime: Input/output error\\n'\nexit 1\n");
  EXPECT_EQ(activity_storage_helper::get_arm_uptime(), 0);
  EXPECT_THAT(captured_log().records(),
              ElementsAre(log_record{LOG_WARNING,
                                     "[activity_storage_helper]: Не удалось получить аптайм устройства. Код [256]. "
                                     "Сообщение [cat: /proc/uptime: Input/output error\n]"}));
}

// A step of the wall clock (26 years forward, a day back) is no uptime.
TEST_F(ActivityStorage, AgentUptimeCountsWholeSecondsOfTheMonotonicClock) {
  // Starting from the real wall and monotonic readings keeps the first uptime small; the test
  // allows up to 60 seconds since the agent's start point.
  testing_support::fixed_clock clock(helpers::system_clock().now_seconds(),
                                     helpers::system_clock().monotonic().seconds);
  const double at_start = activity_storage_helper::get_agent_uptime(clock);
  EXPECT_GE(at_start, 0);
  EXPECT_LT(at_start, 60);
  // pass moves the clock 3600 seconds forward, and the uptime grows by exactly that.
  clock.pass(3600);
  EXPECT_EQ(activity_storage_helper::get_agent_uptime(clock), at_start + 3600);
  // Changing at alone moves the wall reading; the uptime must stay where pass left it.
  clock.at += std::int64_t{26} * 365 * 86400;
  EXPECT_EQ(activity_storage_helper::get_agent_uptime(clock), at_start + 3600);
  // Back to one day before the first reading: still no change.
  clock.at -= std::int64_t{26} * 365 * 86400 + 86400;
  EXPECT_EQ(activity_storage_helper::get_agent_uptime(clock), at_start + 3600);
}

// get_distribution_install searches /etc/luminstall for six hyphen-joined numbers and returns them
// with a fixed +03:00 offset; every miss, a missing file included, gives an empty text and no log.
TEST_F(ActivityStorage, DistributionInstallStamps) {
  const struct {
    const char* label;
    const char* content;  // nullptr: no file
    const char* stamp;
  } cases[] = {
      {"digits copied as they stand", "2023-5-17-9-04-33", "2023-5-17T9:04:33+03:00"},
      {"stamp inside a line", "installed 2024-01-02-03-04-05 by lum\n", "2024-01-02T03:04:05+03:00"},
      {"first of two stamps", "2024-01-02-03-04-05 2025-06-07-08-09-10\n", "2024-01-02T03:04:05+03:00"},
      {"five numbers only", "2023-05-17-09-04\n", ""},
      {"ISO form is no stamp", "2023-05-17 09:04:33\n", ""},
      {"empty file", "", ""},
      {"no file", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::set_file("/etc/luminstall", c.content);
    EXPECT_EQ(activity_storage_helper::get_distribution_install(), c.stamp);
  }
  // Neither a missing file nor text without a stamp writes a record.
  EXPECT_TRUE(captured_log().records().empty());
}

// install_stamp_of copies each number's digits as written, leading zeros and any length kept, and
// tries again at a later place when a run fails. For "1-2-3-4-5 2024-1-2-3-4-5" the first run
// stops at the blank after five numbers, so the second gives "2024-1-2T3:4:5+03:00".
TEST(InstallStampOf, CopiesTheFirstSixNumbersAsWritten) {
  const struct {
    const char* label;
    std::string content;
    std::string stamp;
  } cases[] = {
      {"plain", "2023-5-17-9-04-33", "2023-5-17T9:04:33+03:00"},
      {"a seventh number is not read", "2023-5-17-9-04-33-99", "2023-5-17T9:04:33+03:00"},
      {"first start fails, a later one counts", "1-2-3-4-5 2024-1-2-3-4-5", "2024-1-2T3:4:5+03:00"},
      {"numbers taken whole", "002023-05-17-09-04-0033", "002023-05-17T09:04:0033+03:00"},
      {"a long number", std::string(5000, '1') + "-2-3-4-5-6", std::string(5000, '1') + "-2-3T4:5:6+03:00"},
      {"doubled hyphen", "2023-5--17-9-04-33", ""},
      {"no digits", "never", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(activity_storage_helper::install_stamp_of(c.content), c.stamp);
  }
}

// os_version_of matches the key in any ASCII case and wants only digits between the quotes; a
// value that fails lets the search go on. In "VERSION=\"VERSION=\"5\"" the first value is not
// digits, the key inside it then matches, and 5 is taken.
TEST(OsVersionOf, TakesTheFirstQuotedNumberAfterVersion) {
  const struct {
    const char* label;
    std::string release;
    std::string version;
  } cases[] = {
      {"plain", "NAME=\"X\"VERSION=\"12\"", "12"},
      {"mixed case", "VeRsIoN=\"8\"", "8"},
      {"first one not a number, second counts", "VERSION=\"12.1\"VERSION=\"9\"", "9"},
      {"key inside the value", "VERSION=\"VERSION=\"5\"", "5"},
      {"leading zeros kept", "VERSION=\"007\"", "007"},
      {"empty quotes", "VERSION=\"\"", ""},
      {"no closing quote", "VERSION=\"12", ""},
      {"blank before the number", "VERSION=\" 12\"", ""},
      {"a long number", "VERSION=\"" + std::string(100000, '4') + "\"", std::string(100000, '4')},
      {"non-ASCII letter in the key", "VERS\xc4\xb0ON=\"12\"", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(activity_storage_helper::os_version_of(c.release), c.version);
  }
}

// parse_uptime needs exactly two fields split on single blanks, so two blanks leave an empty
// middle field and make three. The conversion accepts a sign and a 0x prefix: "0x10 3" gives 16.
// Any failure gives 0.
TEST(ParseUptime, ReadsTheFirstOfExactlyTwoFields) {
  const struct {
    const char* label;
    const char* output;
    double uptime;
  } cases[] = {
      {"two numbers", "350735.47 1203301.92\n", 350735.47},
      {"no line break", "12 3", 12},
      {"leading tab skipped", "\t12.5 3", 12.5},
      {"negative", "-4 3", -4},
      {"hexadecimal", "0x10 3", 16},
      {"empty output", "", 0},
      {"two blanks make three fields", "12  3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(activity_storage_helper::parse_uptime(c.output), c.uptime);
  }
}

// Lines map to fields in query order: name, version, release, arch, group, size, license, source
// rpm, signature, install date, build date. In full the sixth line, 1234, is the size and the
// tenth, 2024, the install date.
TEST(ParseRpmInformation, NeedsElevenLinesAndASize) {
  const std::string full = "lum\n2.3\n4\nnoarch\nSystem\n1234\nGPL\nlum.src.rpm\n(none)\n2024\n2023\n";
  rpm_information info;
  ASSERT_EQ(activity_storage_helper::parse_rpm_information(full, info), 0);
  EXPECT_EQ(info, (rpm_information{.name = "lum",
                                   .version = "2.3",
                                   .release = "4",
                                   .arch = "noarch",
                                   .install_date = "2024",
                                   .group = "System",
                                   .size = 1234,
                                   .license = "GPL",
                                   .signature = "(none)",
                                   .source_rpm = "lum.src.rpm",
                                   .build_date = "2023"}));

  // On success the size is the number at the start of the sixth line, trailing text ignored, up to
  // INT64_MAX; on any failure the record stays as it was, so the preset 77 remains.
  const struct {
    const char* label;
    std::string output;
    int result;
    std::int64_t size;
  } cases[] = {
      {"eleven lines without a final line break", "a\nb\nc\nd\ne\n5\ng\nh\ni\nj\nk", 0, 5},
      {"more lines ignored", full + "extra\nlines\n", 0, 1234},
      {"size with trailing text", "a\nb\nc\nd\ne\n12abc\ng\nh\ni\nj\nk", 0, 12},
      {"largest size", "a\nb\nc\nd\ne\n9223372036854775807\ng\nh\ni\nj\nk", 0, INT64_MAX},
      {"ten lines", "a\nb\nc\nd\ne\n5\ng\nh\ni\nj", -1, 77},
      {"size not a number", "a\nb\nc\nd\ne\nx5\ng\nh\ni\nj\nk", -1, 77},
      {"size beyond 64 bits", "a\nb\nc\nd\ne\n9223372036854775808\ng\nh\ni\nj\nk", -1, 77},
      {"empty output", "", -1, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rpm_information record;
    // 77 marks a size that parse_rpm_information did not touch.
    record.size = 77;
    EXPECT_EQ(activity_storage_helper::parse_rpm_information(c.output, record), c.result);
    EXPECT_EQ(record.size, c.size);
  }
}

// get_distribution_build joins the lines of /etc/lumbuild, dropping both \r and \n; a missing file
// gives an empty text.
TEST_F(ActivityStorage, DistributionBuild) {
  testing_support::set_file("/etc/lumbuild", "lum-d 12.4\r\nbuild 77\n");
  EXPECT_EQ(activity_storage_helper::get_distribution_build(), "lum-d 12.4build 77");
  testing_support::set_file("/etc/lumbuild", nullptr);
  EXPECT_EQ(activity_storage_helper::get_distribution_build(), "");
}

// get_os_version finds the first VERSION=" even at the end of a longer key (LUM_VERSION gives 7
// before VERSION gives 12), but not when the key runs on as in VERSION_ID. A point, a blank or
// missing quotes give an empty text, and nothing is logged while the file exists.
TEST_F(ActivityStorage, OsVersionTexts) {
  const struct {
    const char* label;
    const char* release;
    const char* version;
  } cases[] = {
      {"quoted number", "NAME=\"Lum\"\nVERSION=\"12\"\nID=lum\n", "12"},
      {"lower-case key", "version=\"9\"\n", "9"},
      {"end of a longer key", "LUM_VERSION=\"7\"\nVERSION=\"12\"\n", "7"},
      {"point in the value", "VERSION=\"12.1\"\n", ""},
      {"name in the value", "VERSION=\"12 (bookworm)\"\n", ""},
      {"key continues after VERSION", "VERSION_ID=\"12\"\n", ""},
      {"unquoted value", "VERSION=12\n", ""},
      {"no version", "NAME=\"Lum\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::set_file("/etc/os-release", c.release);
    EXPECT_EQ(activity_storage_helper::get_os_version(), c.version);
  }
  EXPECT_TRUE(captured_log().records().empty());
}

// The release lines are joined with their breaks removed, so the quote ending one line meets the
// key of the next; this joined text is what os_version_of searches.
TEST_F(ActivityStorage, OsReleaseRunsItsLinesTogether) {
  testing_support::set_file("/etc/os-release", "NAME=\"X\"\nVERSION=\"12\"\n");
  EXPECT_EQ(activity_storage_helper::get_os_release(), "NAME=\"X\"VERSION=\"12\"");
}

// A missing file fails the cat command; its warning, with status 256 and cat's message, is the
// only record.
TEST_F(ActivityStorage, MissingOsReleaseGivesNoVersionAndTheCommandWarning) {
  testing_support::set_file("/etc/os-release", nullptr);
  EXPECT_EQ(activity_storage_helper::get_os_version(), "");
  EXPECT_THAT(captured_log().records(),
              ElementsAre(log_record{LOG_WARNING,
                                     "[activity_storage_helper]: Не удалось выполнить команду [cat /etc/os-release]. "
                                     "Код [256]. Сообщение [cat: /etc/os-release: No such file or directory\n]"}));
}

// Only the form is checked: the uname answer begins with the kernel name and has its line break
// removed.
TEST_F(ActivityStorage, OsNameIsOneLineOfUname) {
  const std::string name = activity_storage_helper::get_os_name();
  EXPECT_THAT(name, testing::StartsWith("Linux "));
  EXPECT_EQ(name.find('\n'), std::string::npos);
}

// get_clear_command_result strips \r and \n from the output of a command that succeeds; on a
// non-zero status it returns an empty text and logs the command, the raw status and the output.
TEST_F(ActivityStorage, ClearCommandResult) {
  EXPECT_EQ(activity_storage_helper::get_clear_command_result("printf 'a\\r\\nb\\n'"), "ab");
  EXPECT_TRUE(captured_log().records().empty());
  // exit 3 is logged as 768, three times 256.
  EXPECT_EQ(activity_storage_helper::get_clear_command_result("printf oops; exit 3"), "");
  EXPECT_THAT(captured_log().records(),
              ElementsAre(log_record{LOG_WARNING,
                                     "[activity_storage_helper]: Не удалось выполнить команду [printf oops; exit 3]. "
                                     "Код [768]. Сообщение [oops]"}));
}

// A real unsigned package is built and recorded in the RPM database, then every field of the query
// is checked; the install date must fall between two date readings taken around the installation.
TEST_F(ActivityStorage, PackageFactsOfAnUnsignedPackage) {
  const std::string rpm = testing_support::build_rpm({.name = "lum-identify",
                                                      .version = "2.3.1",
                                                      .release = "4",
                                                      .license = "GPLv2+",
                                                      .group = "Applications/System",
                                                      .payload_bytes = 1234,
                                                      .build_time = kBuildTime});
  // date -Iseconds prints its time in the same form the query uses, with a final line break.
  const std::string before = shell("date -Iseconds");
  testing_support::install_rpm_record(rpm);
  const std::string after = shell("date -Iseconds");

  rpm_information info;
  ASSERT_EQ(activity_storage_helper::get_rpm_information("lum-identify", info), 0);
  EXPECT_EQ(info.name, "lum-identify");
  EXPECT_EQ(info.version, "2.3.1");
  EXPECT_EQ(info.release, "4");
  EXPECT_EQ(info.arch, "noarch");
  EXPECT_EQ(info.group, "Applications/System");
  EXPECT_EQ(info.size, 1234);
  EXPECT_EQ(info.license, "GPLv2+");
  EXPECT_EQ(info.signature, "(none)");
  EXPECT_EQ(info.source_rpm, "lum-identify-2.3.1-4.src.rpm");
  EXPECT_EQ(info.build_date, "2023-11-14T22:13:20+00:00");
  // ISO 8601 texts of one zone order like the instants they name.
  EXPECT_GE(info.install_date + "\n", before);
  // The added line break matches the one ending the date outputs, so both texts are compared
  // character by character.
  EXPECT_LE(info.install_date + "\n", after);
  EXPECT_TRUE(captured_log().records().empty());
}

// For a signed package the signature summary begins with the algorithm and ends with the signing
// key's id.
TEST_F(ActivityStorage, PackageSignatureSummary) {
  const std::string rpm = testing_support::build_rpm({.name = "lum-platform", .version = "5.0", .build_time = kBuildTime});
  const testing_support::signing_key key;
  key.sign(rpm);
  testing_support::install_rpm_record(rpm);
  rpm_information info;
  ASSERT_EQ(activity_storage_helper::get_rpm_information("lum-platform", info), 0);
  EXPECT_THAT(info.signature, testing::StartsWith("RSA/SHA"));
  EXPECT_THAT(info.signature, testing::EndsWith(", Key ID " + key.id()));
}

TEST_F(ActivityStorage, PackageQueryFailuresLeaveTheRecordAlone) {
  testing_support::install_rpm_record(testing_support::build_rpm({.name = "lum-identify", .payload_bytes = 10}));
  // The package name goes into the shell command as it stands, so a pipeline
  // after it reshapes the answer of the real query.
  const struct {
    const char* label;
    const char* package;
  } cases[] = {
      {"package not installed", "lum-absent"},
      {"ten lines", "lum-identify | head -n 7"},
      {"size not a number", "lum-identify | sed 6s/^/x/"},
      {"size out of range", "lum-identify | sed 6s/^/99999999999999999999/"},
  };
  // Fields that a successful parse would overwrite are preset, so the record must compare equal to
  // original after each failure.
  rpm_information info;
  info.name = "kept";
  info.size = 77;
  info.build_date = "kept too";
  const rpm_information original = info;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    EXPECT_EQ(activity_storage_helper::get_rpm_information(c.package, info), -1);
    EXPECT_EQ(info, original);
    // Every cause gives the same single warning, naming the package text with its pipeline.
    EXPECT_THAT(captured_log().records(), ElementsAre(package_warning(c.package)));
  }
}

// rpm prints warnings (a damaged database, a macro file it does not like) on
// standard error; they must not shift the fields of the answer.
TEST_F(ActivityStorage, PackageQueryIgnoresWarningsOnStandardError) {
  testing_support::install_rpm_record(
      testing_support::build_rpm({.name = "lum-identify", .version = "2.3.1", .build_time = kBuildTime}));
  // command -v ends its answer with a line break, which substr cuts off before the path goes into
  // the script.
  const std::string real_rpm = shell("command -v rpm");
  // The wrapper writes a warning to standard error, then runs the real rpm with the same
  // arguments.
  testing_support::override_tool(
      "rpm", "#!/bin/sh\necho 'warning: line 1: unknown macro' >&2\nexec " + real_rpm.substr(0, real_rpm.size() - 1) +
                 " \"$@\"\n");
  rpm_information info;
  ASSERT_EQ(activity_storage_helper::get_rpm_information("lum-identify", info), 0);
  EXPECT_EQ(info.name, "lum-identify");
  EXPECT_EQ(info.version, "2.3.1");
  EXPECT_EQ(info.build_date, "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(captured_log().records().empty());
}

// Eleven lines are enough: the query's own last line break makes the twelfth.
TEST_F(ActivityStorage, PackageQueryOfElevenLinesFillsEveryMember) {
  testing_support::install_rpm_record(
      testing_support::build_rpm({.name = "lum-identify", .version = "2.3.1", .build_time = kBuildTime}));
  rpm_information info;
  info.build_date = "stale";
  // Cutting the answer with head moves the build date to where the install date is read and leaves
  // the last field empty; the parse still succeeds and logs nothing.
  ASSERT_EQ(activity_storage_helper::get_rpm_information("lum-identify | head -n 8", info), 0);
  EXPECT_EQ(info.name, "lum-identify");
  EXPECT_EQ(info.source_rpm, "lum-identify-2.3.1-1.src.rpm");
  EXPECT_EQ(info.install_date, "2023-11-14T22:13:20+00:00");  // the build date moved up a line
  EXPECT_EQ(info.build_date, "");
  EXPECT_TRUE(captured_log().records().empty());
}

// Read in the process or by the commands, a file gives what the commands give.
TEST_F(ActivityStorage, FileReadsAnswerAsTheCommands) {
  const struct {
    const char* label;
    std::string_view content;  // ignored for a missing file or a directory
    bool exists = true;
    bool directory = false;
  } cases[] = {
      {"present", "NAME=\"Lum\"\nDE=lum-d-12\nLUM_DE=x\nVERSION=\"12\"\n"},
      {"last line without a break", "first\nDE=lum-d"},
      {"no line names DE", "NAME=\"Lum\"\n"},
      {"text in Russian", "DE=лум\nимя\n"},
      {"binary", std::string_view("DE\0x\nDE=y\n", 10)},
      {"not UTF-8", "DE=\xff\n"},
      {"empty", ""},
      {"missing", "", false},
      {"unreadable (a directory)", "", true, true},
  };
  const services::executor commands;
  // Both paths go through every case, so each read must match cat for both files.
  for (const char* path : {"/etc/lumupdver", "/var/lib/tarn-iso-info"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.label);
      // Each case starts with no path at all, so the previous case's directory or file cannot
      // remain.
      testing_support::remove_path(path);
      if (c.directory) {
        shell(std::string("mkdir ") + path);
      } else if (c.exists) {
        write_file(path, c.content);
      }
      // The exit code, output and error text of read_like_cat must all equal what cat gives, even
      // for a missing file or a directory.
      const services::command_result read = activity_storage_helper::read_like_cat(path);
      const services::command_result cat = commands.query(std::string("cat ") + path);
      EXPECT_EQ(read.code, cat.code);
      EXPECT_EQ(read.output, cat.output);
      EXPECT_EQ(read.errors, cat.errors);
      // For the ISO info path, get_distribution_version must equal grep's answer when grep finds a
      // DE line, and an empty text otherwise.
      const services::command_result grep = commands.query(std::string("cat ") + path + " | grep DE");
      if (std::string_view(path) == testing_support::kIsoInfoPath) {
        EXPECT_EQ(services::environment_service().get_distribution_version(), grep.code == 0 ? grep.output : "");
      }
    }
  }
  // A file that can be read takes no command.
  testing_support::remove_path("/etc/lumupdver");
  write_file("/etc/lumupdver", "12.4.1\n");
  // With cat replaced by a script that always fails, the file's content can only come from reading
  // it in the process.
  testing_support::override_tool("cat", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(activity_storage_helper::read_like_cat("/etc/lumupdver").output, "12.4.1\n");
}

// The package answers are kept until the RPM database changes, the system
// name until uname(2) does, the launcher's version until its program does.
TEST_F(ActivityStorage, CommandAnswersKeptUntilTheirSourceChanges) {
  testing_support::install_rpm_record(
      testing_support::build_rpm({.name = "lum-identify", .version = "2.3.1", .build_time = kBuildTime}));
  services::activity_sources sources;
  const services::executor commands;
  // The first calls run the real tools and fill the answers kept by sources, including the failed
  // query for an absent package with status 256.
  const services::command_result installed = sources.package_query("lum-identify");
  EXPECT_EQ(installed.output, commands.query(activity_storage_helper::rpm_query("lum-identify")).output);
  const services::command_result absent = sources.package_query("lum-absent");
  EXPECT_EQ(absent.code, 256);
  EXPECT_EQ(sources.okrv_version(), "localqqlauncher 2.4.1\n");
  const std::string name = sources.os_name();

  // Asked again, none of them runs: tools that would answer otherwise go unasked.
  testing_support::override_tool("rpm", "#!/bin/sh\necho broken\nexit 3\n");
  testing_support::override_tool("uname", "#!/bin/sh\necho other\n");
  testing_support::set_stub("localqqlauncher", "localqqlauncher 9\n");
  EXPECT_EQ(sources.package_query("lum-identify").output, installed.output);
  EXPECT_EQ(sources.package_query("lum-absent").output, absent.output);
  EXPECT_EQ(sources.os_name(), name);
  EXPECT_EQ(sources.okrv_version(), "localqqlauncher 2.4.1\n");

  // A real installation changes the database; another program is another launcher.
  testing_support::remove_path("/run/testbed/override/rpm");
  shell("rpm -U --justdb --nodeps --noscripts '" +
        testing_support::build_rpm({.name = "lum-identify", .version = "2.4.0", .build_time = kBuildTime}) + "'");
  rpm_information info;
  // Parsing the new answer shows 2.4.0, proving the kept answer was dropped.
  ASSERT_EQ(activity_storage_helper::rpm_information_of(sources.package_query("lum-identify"), "lum-identify", info), 0);
  EXPECT_EQ(info.version, "2.4.0");
  // A different launcher program answers anew, so its new version replaces the kept one.
  testing_support::override_tool("localqqlauncher", "#!/bin/sh\necho 'localqqlauncher 2.5'\n");
  EXPECT_EQ(sources.okrv_version(), "localqqlauncher 2.5\n");
  EXPECT_TRUE(captured_log().records().empty());
}

}  // namespace
