// The agent and its diagnosis behind a forward proxy (a real tinyproxy in the
// test bed), as in a school whose network lets HTTPS out only through one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "agent_process.h"
#include "dev_server_fixture.h"
#include "forward_proxy.h"
#include "helpers/proxy_settings.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::forward_proxy;
using testing_support::kCertificate;
using testing_support::shell;

constexpr const char* kUuid = "7d9f1c2e-5a4b-4c3d-8e2f-a1b2c3d4e5f6";

// Produces a pinned-key string: the SHA-256 of the certificate's public key in DER form,
// base64-encoded and prefixed with "sha256//". The newline that base64 prints is trimmed so it
// does not end up in the config value.
std::string pin_of(const std::string& certificate) {
  std::string base64 = shell("openssl x509 -pubkey -noout -in '" + certificate +
                             "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
  while (!base64.empty() && base64.back() == '\n') base64.pop_back();
  return "sha256//" + base64;
}

class Proxy : public testing_support::server_test {
 protected:
  // The server is verified by its CA file and its pinned key: through a tunnel
  // the agent still talks TLS with the server itself.
  std::string extra_config() const override {
    // Pinning the server's own key, besides the CA file, shows that the tunnel carries TLS to the
    // server end to end rather than to the proxy.
    return "jobs_poll_delay=2\ntls_ca_file=" + std::string(kCertificate) + "\ntls_pinned_public_key=" +
           pin_of(kCertificate) + "\n";
  }

  void SetUp() override {
    server_test::SetUp();
    // Proxy settings that the test runner inherited are cleared, so the agent and the check see
    // only the ones each test sets.
    for (const char* name : helpers::kProxyVariables) ::unsetenv(name);
    for (const char* name : helpers::kNoProxyVariables) ::unsetenv(name);
  }

  forward_proxy proxy;
};

TEST_F(Proxy, EveryRequestOfTheAgentGoesThroughTheProxyOfItsEnvironment) {
  testing_support::remove_path("/etc/zaz-aradud-edera/registration");
  testing_support::write_file("/etc/sysconfig/syslog-ng", "SYSLOG_NG_SERVER=10.0.0.1\n");
  server.set_device_uuid(kUuid);
  server.queue_job("behind-proxy", "echo through");
  // Set in this process before the agent starts, so the child inherits it as its proxy.
  ASSERT_EQ(::setenv("https_proxy", proxy.url().c_str(), 1), 0);
  {
    testing_support::agent_process agent;
    ASSERT_TRUE(server.wait_for_requests("POST", "/vel/outputs/publish", 1, 30s));
    // Waiting for a job report, an activity report and a location request makes sure every loop of
    // the agent has made at least one request before the agent is stopped.
    ASSERT_TRUE(server.wait_for_requests("POST", "/lum/monitoring/api/device-activity", 1, 30s));
    ASSERT_TRUE(server.wait_for_requests("GET", "/vel/location", 1, 30s));
    agent.interrupt();
    const auto status = agent.wait(15s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the agent did not stop";
  }
  EXPECT_EQ(server.statuses("behind-proxy"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  const auto requests = server.requests();
  // The job alone gives a poll and three reports; with activity and location that makes at least
  // six.
  ASSERT_GE(requests.size(), 6u);
  for (const auto& request : requests) {
    // Every request arrived from the proxy's outgoing address, so none bypassed it.
    EXPECT_EQ(request->remote_address, forward_proxy::kOutgoingAddress) << request->method << " " << request->path;
  }
  // Each connection the server saw (a loop keeps its own between requests)
  // is a tunnel of the proxy.
  std::set<int> connections;
  // Requests are grouped into connections by client port. The number of distinct connections must
  // equal the number of tunnels the proxy opened, so each connection went through exactly one
  // tunnel.
  for (const auto& request : requests) connections.insert(request->remote_port);
  EXPECT_EQ(proxy.tunnels(), connections.size());
}

TEST_F(Proxy, TheCheckGoesThroughTheServicesProxyAndNotesWhereItsOwnDiffers) {
  const std::string through = proxy.url();
  // A password in the URL: kept in a file only root reads, never shown.
  const std::string with_password = "http://school:secret@" + through.substr(std::string("http://").size());
  // How the same URL must appear in printed output: the password is replaced by three asterisks.
  const std::string shown_with_password = "http://school:***@" + through.substr(std::string("http://").size());
  const std::string env_file = "/etc/zaz-aradud-edera/proxy.env";
  const struct {
    const char* label;
    std::string service_environment;  // the answer of "systemctl show -p Environment -p EnvironmentFiles"
    std::string file_text;            // of `env_file`; empty: no such file
    const char* own_proxy;            // https_proxy of the diagnosis itself; nullptr: none
    int exit_code;
    std::size_t tunnels;
    std::vector<std::string> lines;  // among the printed lines
  } cases[] = {
      {"the service's proxy, none in the shell", "Environment=https_proxy=" + through + " no_proxy=localhost\n", "",
       nullptr, 0, 1,
       {"[ок]       Прокси службы: https_proxy=" + through + ", no_proxy=localhost: серверы проверяются через него",
        "[заметка]    У этой проверки окружение другое (без прокси): оно не используется, проверка идёт как у службы",
        "[ок]       Сервер задач и сервер управления: соединение с vel.school.test:443 через прокси " + through +
            " установлено",
        "[ок]         TLS-соединение установлено, сервер проверен: цепочка и имя сервера по файлу "
        "/run/testbed/tls/cert.pem; открытый ключ сервера (закреплённых ключей: 1)"}},
      {"none for the service, a proxy in the shell", "Environment=LANG=C\n", "", "http://127.0.0.1:1", 0, 0,
       {"[ок]       Прокси у службы не задан: серверы проверяются напрямую",
        "[заметка]    У этой проверки окружение другое (https_proxy=http://127.0.0.1:1): оно не используется, "
        "проверка идёт как у службы",
        "[ок]       Сервер задач и сервер управления: имя vel.school.test разрешается в 127.0.0.1"}},
      {"the service's proxy is down", "Environment=HTTPS_PROXY=http://127.0.0.1:1\n", "", nullptr, 1, 0,
       {"[ошибка]   Сервер задач и сервер управления: прокси http://127.0.0.1:1 недоступен: Failed to connect to "
        "127.0.0.1 port 1 after"}},
      {"the service's proxy with a password, from its environment file, which wins over Environment=",
       "Environment=https_proxy=http://127.0.0.1:1 no_proxy=localhost\nEnvironmentFiles=" + env_file +
           " (ignore_errors=no)\n",
       "# The school's proxy\nhttps_proxy=\"" + with_password + "\"\n", nullptr, 0, 1,
       {"[ок]       Прокси службы: https_proxy=" + shown_with_password +
            ", no_proxy=localhost: серверы проверяются через него",
        "[ок]       Сервер задач и сервер управления: соединение с vel.school.test:443 через прокси " +
            shown_with_password + " установлено"}},
      {"an optional environment file that is missing", "Environment=\nEnvironmentFiles=" + env_file +
           " (ignore_errors=yes)\n", "", nullptr, 0, 0,
       {"[ок]       Прокси у службы не задан: серверы проверяются напрямую"}},
      {"a required environment file that is missing", "Environment=\nEnvironmentFiles=" + env_file +
           " (ignore_errors=no)\n", "", nullptr, 0, 0,
       {"[заметка]  Окружение службы не прочитано (файл " + env_file + " из EnvironmentFile= не читается: No such "
        "file or directory): серверы проверяются с прокси этой проверки: без прокси"}},
  };
  // Each case sets the service environment that the systemctl stub reports, the environment file
  // and the check's own proxy. It then runs the check and compares the number of new tunnels
  // against the count taken before the run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t tunnels_before = proxy.tunnels();
    testing_support::set_stub("systemctl.show", c.service_environment);
    // An empty text means the file is removed.
    testing_support::set_file(env_file, c.file_text.empty() ? nullptr : c.file_text.c_str());
    if (c.own_proxy != nullptr) {
      ASSERT_EQ(::setenv("https_proxy", c.own_proxy, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("https_proxy"), 0);
    }
    const testing_support::finished_program run = testing_support::run_agent_binary({"--check"});
    EXPECT_EQ(run.exit_code(), c.exit_code) << run.out;
    // Each expected line must start a line of output, hence the leading newline.
    for (const auto& line : c.lines) EXPECT_THAT(run.out, HasSubstr("\n" + line)) << run.out;
    // One new tunnel exactly when the check went through the working proxy. A proxy that is down,
    // or one ignored in favour of a direct connection, adds none.
    EXPECT_EQ(proxy.tunnels() - tunnels_before, c.tunnels);
    // The check connects and completes the TLS handshake but sends no HTTP request, so the server
    // records nothing.
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
