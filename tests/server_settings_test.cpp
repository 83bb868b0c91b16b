/*
 * Checks settings_helper: how server URLs are composed, the records built for each server from the
 * provisioned device files, the two credentials from concat_bah and concat_ak, and caesar.
 * provision_device writes the files each test relies on. Every settings call rereads them, so a
 * test may rewrite a file between calls and see the change. Log output is captured, so a test can
 * compare the exact syslog records a call produces.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "helpers/settings_helper.h"
#include "syslog_capture.h"

namespace {

using helpers::concat_bah;
using helpers::concat_ak;
using helpers::caesar;

using helpers::settings_helper;
using testing_support::captured_log;
using testing_support::kIsoInfoPath;
using testing_support::kTestHost;
using testing_support::log_record;

// Every composed URL starts with the https scheme, the test host and an explicit port 443.
const std::string kHostPort = std::string("https://") + kTestHost + ":443";

TEST(ServerPaths, ComposeSchemeHostPortAndPath) {
  testing_support::provision_device();
  EXPECT_EQ(settings_helper::get_job_status_server_path("/vel/statuses/publish"), kHostPort + "/vel/statuses/publish");
  EXPECT_EQ(settings_helper::get_job_output_server_path("/vel/outputs/publish"), kHostPort + "/vel/outputs/publish");
  EXPECT_EQ(settings_helper::get_vel_server_path("/vel/api/devices/42/bind"), kHostPort + "/vel/api/devices/42/bind");
  // An empty path yields the bare prefix, with no trailing slash added.
  EXPECT_EQ(settings_helper::get_vel_server_path(""), kHostPort);
}

TEST(ServerPaths, LongPathsStayWhole) {
  testing_support::provision_device();
  // A 1001-character path must come back untruncated.
  const std::string path = "/" + std::string(1000, 'p');
  EXPECT_EQ(settings_helper::get_vel_server_path(path), kHostPort + path);
}

TEST(ServerPaths, EmptyHostLeavesSchemeAndPort) {
  testing_support::provision_device();
  testing_support::remove_path(kIsoInfoPath);
  settings_helper::get_conf();
  captured_log().clear();
  EXPECT_EQ(settings_helper::get_vel_server_path("/vel/location"), "https://:443/vel/location");
  EXPECT_EQ(captured_log().records(),
            (std::vector<log_record>{
                {LOG_CRIT, "[settings_helper]: Failed to read '/var/lib/tarn-iso-info' file or file is empty!\n"}}));
}

// A template, so one check fits each record type that has host, port, use_https and credential
// fields.
template <typename Record>
void expect_endpoint(const Record& record) {
  EXPECT_EQ(record.host, kTestHost);
  EXPECT_EQ(record.port, 443U);
  EXPECT_TRUE(record.use_https);
  EXPECT_EQ(record.credential, concat_bah());
}

TEST(ServerRecords, CarryTheFixedValuesAndCredentials) {
  // The extra configuration text sets jobs_poll_delay to 45, which must reach the job server
  // record.
  testing_support::provision_device("jobs_poll_delay=45\n");
  const auto job = settings_helper::get_job_server_settings();
  expect_endpoint(job);
  EXPECT_EQ(job.jobs_poll_delay, 45);

  // The status and output records share five retries one second apart; only the output record has
  // a part size.
  for (const auto& producer :
       {settings_helper::get_job_status_server_settings(), settings_helper::get_job_output_server_settings()}) {
    expect_endpoint(producer);
    EXPECT_EQ(producer.retry_count, 5);
    EXPECT_EQ(producer.retry_delay, 1);
  }
  EXPECT_EQ(settings_helper::get_job_output_server_settings().output_part_size, 5000000);

  const auto vel = settings_helper::get_vel_settings();
  expect_endpoint(vel);
  EXPECT_EQ(vel.poll_delay, 1);
  EXPECT_EQ(vel.ping_delay, 5);
  EXPECT_EQ(vel.api_key, concat_ak());
}

TEST(ServerRecords, AreRebuiltAtEveryRequest) {
  testing_support::provision_device();
  EXPECT_EQ(settings_helper::get_vel_settings().host, kTestHost);
  // A file with only a VERSION line gives an empty host. Writing a DE line back restores
  // kTestHost, so nothing is cached between calls.
  testing_support::write_file(kIsoInfoPath, "VERSION=12\n");
  EXPECT_EQ(settings_helper::get_vel_settings().host, "");
  testing_support::write_file(kIsoInfoPath, "DE=lum-t-12\n");
  EXPECT_EQ(settings_helper::get_job_server_settings().host, kTestHost);
}

// They go into HTTP header lines.
void expect_header_safe(const std::string& credential) {
  for (const char c : credential) {
    SCOPED_TRACE(testing::Message() << "character " << static_cast<int>(static_cast<unsigned char>(c)));
    // Each byte must be printable and non-blank, as isgraph decides it, and must not be a double
    // quote, single quote, colon or backslash.
    EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string("\"':\\").find(c), std::string::npos);
  }
}

TEST(Credentials, HaveTheirLengthsAndAreStable) {
  const std::string token = concat_bah();
  const std::string key = concat_ak();
  // Fixed lengths: 24 for the token, 29 for the key. Repeated calls must return the same strings.
  EXPECT_EQ(token.size(), 24U);
  EXPECT_EQ(key.size(), 29U);
  EXPECT_EQ(concat_bah(), token);
  EXPECT_EQ(concat_ak(), key);
  {
    SCOPED_TRACE("token");
    expect_header_safe(token);
  }
  {
    SCOPED_TRACE("api key");
    expect_header_safe(key);
  }
  // The token's two numbers are appended without shifting.
  for (const std::size_t digit : {6U, 7U, 11U}) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(token[digit]))) << "position " << digit;
  }
}

TEST(Credentials, NeverStoredWholeInTheBinary) {
  // The test reads its own executable through /proc/self/exe. Neither credential may appear in it
  // as a contiguous run, nor may its last 12 characters.
  const std::string binary = testing_support::read_file("/proc/self/exe");
  for (const std::string& secret : {concat_bah(), concat_ak()}) {
    EXPECT_EQ(binary.find(secret), std::string::npos);
    EXPECT_EQ(binary.find(secret.substr(secret.size() - 12)), std::string::npos);
  }
}

TEST(Caesar, ShiftsEveryByteByOneAmount) {
  // Empty input maps to empty output.
  EXPECT_EQ(caesar(""), "");
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::string shifted = caesar(all_bytes);
  ASSERT_EQ(shifted.size(), all_bytes.size());
  const auto shift_at = [&](std::size_t i) {
    // Adding 256 keeps the difference non-negative before % 256. With a shift of 3, byte 255 wraps
    // to 2, and the difference -253 + 256 gives 3.
    return (static_cast<unsigned char>(shifted[i]) - static_cast<unsigned char>(all_bytes[i]) + 256) % 256;
  };
  EXPECT_NE(shift_at(0), 0);
  for (std::size_t i = 0; i < all_bytes.size(); ++i) EXPECT_EQ(shift_at(i), shift_at(0)) << "byte " << i;
  // 256 distinct outputs show that every byte value maps to a different one.
  EXPECT_EQ(std::set<char>(shifted.begin(), shifted.end()).size(), 256U);
}

}  // namespace
