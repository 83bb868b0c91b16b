/*
 * Checks how environment_service types the device from the DMI chassis_type file, and how it reads
 * other DMI attributes, the launcher's version and the DE lines of the distribution info file.
 * Each test writes files through helpers, calls the service and compares the result. Most tests
 * loop over a table of cases under SCOPED_TRACE, so a failure names its row. Before each test the
 * fixture removes the info file and clears the captured syslog records. A panel marker therefore
 * never carries over between tests, and log expectations see only the test's own records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "services/environment_service.h"
#include "syslog_capture.h"

namespace {

using services::device_type_info;
using services::environment_service;
using testing::ElementsAre;
using testing_support::captured_log;
using testing_support::remove_path;
using testing_support::write_file;

// Directory the setters below write to; KernelDirectoryFirstThenRun shows the service consults it
// only after the kernel's directory.
constexpr const char* kRunDmi = "/run/dmi/id/";
// Only the precedence test can write here, after it mounts a tmpfs over /sys/class.
constexpr const char* kSysDmi = "/sys/class/dmi/id/";

// Text is written verbatim, so each caller decides whether a newline follows the number.
void set_chassis(const std::string& text) { write_file(std::string(kRunDmi) + "chassis_type", text); }

// Produces a two-line info file whose DE line carries the marker that PanelMarkers varies.
void set_edition(const std::string& marker) {
  write_file(testing_support::kIsoInfoPath, "VERSION=12\nDE=" + marker + "\n");
}

// Confidence is compared with exact double equality, so 0.9 must equal the service's own literal.
void expect_type(const device_type_info& info, const std::string& name, double confidence,
                 const std::string& source) {
  EXPECT_EQ(info.name, name);
  EXPECT_EQ(info.confidence, confidence);
  EXPECT_EQ(info.source, source);
}

class Dmi : public testing::Test {
 protected:
  void SetUp() override {
    remove_path(testing_support::kIsoInfoPath);
    captured_log().clear();
  }
  environment_service env;
};

// Every code from 1 to 37, plus 40, reports source chassis_type, even when the name is unknown;
// only unparsable text gives source unknown (see ChassisTypeTexts).
TEST_F(Dmi, ChassisTable) {
  const struct {
    int code;
    const char* name;
    double confidence;
  } cases[] = {
      {1, "unknown", 0.0},      {2, "unknown", 0.0},      {3, "desktop", 1.0},      {4, "desktop_sff", 1.0},
      {5, "desktop", 1.0},      {6, "workstation", 0.9},  {7, "workstation", 0.9},  {8, "laptop", 1.0},
      {9, "laptop", 1.0},       {10, "notebook", 1.0},    {11, "laptop", 1.0},      {12, "unknown", 0.3},
      {13, "monoblock", 1.0},   {14, "notebook", 1.0},    {15, "desktop", 1.0},     {16, "desktop", 1.0},
      {17, "server_rack", 1.0}, {18, "unknown", 0.3},     {19, "unknown", 0.7},     {20, "unknown", 0.3},
      {21, "unknown", 0.3},     {22, "server_rack", 1.0}, {23, "server_rack", 1.0}, {24, "embedded", 1.0},
      {25, "server_rack", 1.0}, {26, "embedded", 1.0},    {27, "server_blade", 1.0}, {28, "server_blade", 1.0},
      {29, "server_rack", 1.0}, {30, "tablet", 1.0},      {31, "convertible", 1.0}, {32, "convertible", 1.0},
      {33, "iot_gateway", 1.0}, {34, "embedded", 1.0},    {35, "mini_pc", 1.0},     {36, "mini_pc", 1.0},
      {37, "unknown", 1.0},     {40, "unknown", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("chassis type " + std::to_string(c.code));
    set_chassis(std::to_string(c.code) + "\n");
    expect_type(env.get_device_type(), c.name, c.confidence, "chassis_type");
  }
  // Known and unknown codes alike are classified without any log record.
  EXPECT_TRUE(captured_log().records().empty());
}

// Leading blanks are skipped and text after the digits is ignored. A word, an empty file, an
// overflowing number and zero all give code 0, confidence 0 and source unknown. -5 is kept as the
// code but is typed unknown with confidence 1.0 and source unknown.
TEST_F(Dmi, ChassisTypeTexts) {
  const struct {
    const char* label;
    const char* text;
    int code;
    const char* name;
    double confidence;
    const char* source;
  } cases[] = {
      {"number and newline", "7\n", 7, "workstation", 0.9, "chassis_type"},
      {"leading blanks", "  10", 10, "notebook", 1.0, "chassis_type"},
      {"text after the number", "9 (Laptop)", 9, "laptop", 1.0, "chassis_type"},
      {"word", "Desktop", 0, "unknown", 0.0, "unknown"},
      {"empty file", "", 0, "unknown", 0.0, "unknown"},
      {"number too large", "99999999999", 0, "unknown", 0.0, "unknown"},
      {"zero", "0", 0, "unknown", 0.0, "unknown"},
      {"negative", "-5", -5, "unknown", 1.0, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_chassis(c.text);
    EXPECT_EQ(env.get_chassis_type(), c.code);
    expect_type(env.get_device_type(), c.name, c.confidence, c.source);
  }
  // A missing file also gives code 0 and logs nothing.
  remove_path(std::string(kRunDmi) + "chassis_type");
  EXPECT_EQ(env.get_chassis_type(), 0);
  EXPECT_TRUE(captured_log().records().empty());
}

// Only the markers vizorod-u and lum-p count, alone or followed by '-' and more. Matching is
// case-sensitive and anchored at the start, so vizorod-ux, lum-pro, LUM-P and x-lum-p are not
// panels.
TEST_F(Dmi, PanelMarkers) {
  const struct {
    const char* marker;
    bool panel;
  } cases[] = {
      {"vizorod-u", true}, {"vizorod-u-2", true}, {"lum-p", true},       {"lum-p-12", true},
      {"vizorod-ux", false}, {"lum-pro", false},  {"LUM-P", false},      {"x-lum-p", false},
      {"lum-d-12", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("DE=") + c.marker);
    set_edition(c.marker);
    set_chassis("3\n");
    // Cleared on each row, so the log expectation covers only this row's get_device_type call.
    captured_log().clear();
    if (c.panel) {
      // A panel reports source tarn_iso_info, and one debug record names both the DE marker and
      // the chassis code.
      expect_type(env.get_device_type(), "panel", 1.0, "tarn_iso_info");
      EXPECT_THAT(captured_log().records(),
                  ElementsAre(testing_support::log_record{
                      LOG_DEBUG, std::string("[environment_service]: тип устройства определён как panel по DE=") +
                                     c.marker + " и chassis_type=3"}));
    } else {
      expect_type(env.get_device_type(), "desktop", 1.0, "chassis_type");
      EXPECT_TRUE(captured_log().records().empty());
    }
    // Only chassis type 3 becomes a panel.
    set_chassis("13\n");
    expect_type(env.get_device_type(), "monoblock", 1.0, "chassis_type");
  }
}

// SetUp removed the info file, so chassis 3 stays a plain desktop.
TEST_F(Dmi, NoDistributionFileIsNoPanel) {
  set_chassis("3");
  expect_type(env.get_device_type(), "desktop", 1.0, "chassis_type");
}

// The single-member getters match get_device_type's fields. After the chassis file changes, the
// same object reports the new type, so nothing is cached between calls.
TEST_F(Dmi, SingleMemberGetters) {
  set_edition("lum-p");
  set_chassis("3");
  EXPECT_EQ(env.get_device_type_name(), "panel");
  EXPECT_EQ(env.get_device_type_confidence(), 1.0);
  EXPECT_EQ(env.get_device_type_source(), "tarn_iso_info");
  set_chassis("6");
  EXPECT_EQ(env.get_device_type_name(), "workstation");
  EXPECT_EQ(env.get_device_type_confidence(), 0.9);
  EXPECT_EQ(env.get_device_type_source(), "chassis_type");
}

TEST_F(Dmi, AttributeGettersReadTheirOwnFiles) {
  const struct {
    const char* file;
    // A pointer to a no-argument member function, invoked below as (env.*c.getter)().
    std::string (environment_service::*getter)();
  } cases[] = {
      {"sys_vendor", &environment_service::get_manufacturer},
      {"product_name", &environment_service::get_product_name},
      {"product_version", &environment_service::get_version},
      {"product_serial", &environment_service::get_serial_number},
      {"product_uuid", &environment_service::get_uuid},
      {"product_sku", &environment_service::get_sku_number},
      {"product_family", &environment_service::get_family},
  };
  // All seven files are written before any is read, so a getter reading the wrong file returns
  // another file's text and fails. The trailing newline must be removed by the getter.
  for (const auto& c : cases) write_file(std::string(kRunDmi) + c.file, std::string("value of ") + c.file + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ((env.*c.getter)(), std::string("value of ") + c.file);
  }
  // Without its file, get_serial_number gives an empty string.
  remove_path(std::string(kRunDmi) + "product_serial");
  EXPECT_EQ(env.get_serial_number(), "");
}

// The kernel's directory wins when it has a value; the copy under /run fills in.
TEST_F(Dmi, KernelDirectoryFirstThenRun) {
  // The tmpfs over /sys/class makes the kernel's DMI directory writable for this test.
  testing_support::shell("mount -t tmpfs dmi /sys/class && mkdir -p /sys/class/dmi/id");
  const struct {
    const char* label;
    const char* sys;  // nullptr: no file
    const char* run;
    const char* value;
  } cases[] = {
      {"both filled", "Latitude 5520\n", "Other\n", "Latitude 5520"},
      {"kernel's empty", "", "Vizorod U65\n", "Vizorod U65"},
      {"kernel's missing", nullptr, "Vizorod U65\r\n", "Vizorod U65"},
      {"kernel's only", "Latitude 5520\n", nullptr, "Latitude 5520"},
      {"neither", nullptr, nullptr, ""},
      {"both empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // set_file with nullptr leaves no file, so each row sets exactly its own two states and does
    // not inherit the previous row's files.
    for (const auto& [dir, content] : {std::pair(kSysDmi, c.sys), std::pair(kRunDmi, c.run)}) {
      testing_support::set_file(std::string(dir) + "product_name", content);
    }
    // The first non-empty value wins, kernel before /run. Trailing CR LF is stripped, as the
    // Vizorod U65\r\n row shows.
    EXPECT_EQ(env.read_dmi_file("product_name"), c.value);
  }
  EXPECT_TRUE(captured_log().records().empty());
}

// The launcher's stdout is returned unchanged, newline included, after one call with --version
// only. A non-zero exit status (3) gives an empty string despite the output.
TEST_F(Dmi, PlatformVersionIsTheLaunchersWholeOutput) {
  testing_support::set_stub("localqqlauncher", "localqqlauncher 2.4.1\n", 0);
  EXPECT_EQ(env.get_okrv_version(), "localqqlauncher 2.4.1\n");
  EXPECT_THAT(testing_support::stub_calls("localqqlauncher"), ElementsAre("--version"));
  testing_support::set_stub("localqqlauncher", "broken\n", 3);
  EXPECT_EQ(env.get_okrv_version(), "");
}

// Every line containing DE is kept in file order with its newline. XDE_MODE=1 is kept too, so a
// line need not start with DE.
TEST_F(Dmi, DistributionVersionIsTheLinesNamingDe) {
  const struct {
    const char* label;
    const char* file;  // nullptr: no file
    const char* lines;
  } cases[] = {
      {"marker and other lines", "VERSION=12\nDE=lum-d-12\nBUILD=77\nXDE_MODE=1\n", "DE=lum-d-12\nXDE_MODE=1\n"},
      {"no line with DE", "VERSION=12\n", ""},
      {"no file", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // nullptr removes the info file; a missing file yields an empty string.
    testing_support::set_file(testing_support::kIsoInfoPath, c.file);
    EXPECT_EQ(env.get_distribution_version(), c.lines);
  }
}

}  // namespace
