#pragma once

#include <gtest/gtest.h>

#include "dev_server.h"
#include "fixtures.h"
#include "helpers/settings_helper.h"
#include "syslog_capture.h"

namespace testing_support {

inline constexpr const char* kCertificate = "/run/testbed/tls/cert.pem";
inline constexpr const char* kPrivateKey = "/run/testbed/tls/key.pem";
inline constexpr const char* kDeviceId = "0f8e4a52-3c1d-4b7e-9a2f-5d6c7b8a9e01";

/// A provisioned, registered device and the development server on
/// vel.school.test:443, for tests that talk to the servers.
class server_test : public ::testing::Test {
 protected:
  /// Configuration lines beyond the server's address, for fixtures to add.
  virtual std::string extra_config() const { return {}; }

  void SetUp() override {
    provision_device(extra_config());
    write_file("/etc/zaz-aradud-edera/registration", kDeviceId);
    ASSERT_TRUE(server.start(kCertificate, kPrivateKey)) << server.last_error();
    (void)helpers::settings_helper::get_conf();  // its load is logged once, before the test looks
    captured_log().clear();
  }

  devserver::dev_server server;
};

}  // namespace testing_support
