// The real agent binary started the way systemd starts a Type=notify service:
// with NOTIFY_SOCKET naming a datagram socket, here bound by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "agent_process.h"
#include "dev_server_fixture.h"
#include "helpers/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::agent_process;

// What the agent tells the service manager, one datagram per message.
class notification_socket {
 public:
  // Builds the socket path inside a fresh temporary directory, binds a datagram socket there and
  // exports the path as NOTIFY_SOCKET, so an agent started after this constructor inherits it and
  // sends its notifications here. A failed socket() and a failed bind() both end in the same
  // exception.
  notification_socket() : path_(testing_support::make_temp_dir("notify") + "/socket") {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and at most size minus one bytes are copied, so the path always
    // ends in a zero byte; a longer path would be cut short.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  // Only the environment variable is removed, so agents started by later tests do not inherit a
  // socket that no longer exists.
  ~notification_socket() { ::unsetenv("NOTIFY_SOCKET"); }

  /// Waits for a message that `wanted` accepts, keeping every message seen;
  /// the message, or nothing after `timeout`.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& wanted,
                                      std::chrono::milliseconds timeout) {
    // Messages kept but not yet offered to any predicate are searched first. Each message is
    // tested by at most one call: a match stops the scan just after it, and everything passed over
    // counts as checked. Two waits in a row therefore find messages in arrival order.
    for (std::size_t i = checked_; i < messages_.size(); ++i) {
      if (wanted(messages_[i])) {
        checked_ = i + 1;
        return messages_[i];
      }
    }
    checked_ = messages_.size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The remaining time becomes the receive timeout, so recv() returns by the deadline. For
      // example, 1.25 s left gives {1 s, 250000 µs}.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[4096];
      // One recv() reads one whole datagram, which is one message; anything past 4096 bytes would
      // be dropped.
      const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      // A timed-out or interrupted receive goes back to the deadline check.
      if (got < 0) continue;
      messages_.emplace_back(buffer, static_cast<std::size_t>(got));
      checked_ = messages_.size();
      if (wanted(messages_.back())) return messages_.back();
    }
    return std::nullopt;
  }

  // Every message received, in arrival order, including those no wait accepted.
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string path_;
  helpers::unique_fd socket_;
  std::vector<std::string> messages_;
  // Index of the first message not yet offered to a predicate.
  std::size_t checked_ = 0;
};

auto starting_with(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& message) { return message.starts_with(prefix); };
}
auto containing(std::string part) {
  return [part = std::move(part)](const std::string& message) { return message.find(part) != std::string::npos; };
}

// As a member, the notification socket is built before the test body runs, so NOTIFY_SOCKET is
// already set when the agent starts.
class AgentNotifications : public testing_support::server_test {
 protected:
  // The whole agent with the server verified: its certificate as the CA file.
  std::string extra_config() const override {
    return "jobs_poll_delay=1\ntls_ca_file=" + std::string(testing_support::kCertificate) + "\n";
  }
  notification_socket manager;
};

TEST_F(AgentNotifications, ReadyStatusAndStoppingWhileAJobRuns) {
  agent_process agent;
  // READY=1 arrives together with the current status in the same datagram, separated by a newline.
  const auto ready = manager.wait_for(starting_with("READY=1\n"), 20s);
  ASSERT_TRUE(ready.has_value());
  // The device of the fixture is registered; the loops may have reported already.
  EXPECT_THAT(*ready, StartsWith("READY=1\nSTATUS=Устройство зарегистрировано, "));
  // The start-up status is sent before readiness, and it is the first message of all.
  EXPECT_EQ(manager.messages().front(), "STATUS=Запуск");
  EXPECT_TRUE(manager.wait_for(containing("привязано к школе; опрос задач "), 20s).has_value());
  EXPECT_TRUE(manager.wait_for(containing(": задач нет"), 20s).has_value());

  server.queue_job("slow-job", "sleep 2; echo done");
  const auto running = manager.wait_for(containing("; выполняется задача slow-job с "), 20s);
  ASSERT_TRUE(running.has_value());
  // The status names the job and its start time in day.month hour:minute:second form, after the
  // time of the last poll.
  EXPECT_THAT(*running, testing::MatchesRegex("STATUS=Устройство зарегистрировано, привязано к школе; опрос задач "
                                              "[0-9.]+ [0-9:]+: получена задача; выполняется задача slow-job с "
                                              "[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  // Under way: an interrupt now waits for it.
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/statuses/publish", 1, 10s));
  agent.interrupt();
  // The interrupt arrives while the job runs, so the stop message says which job it waits for and
  // since when.
  const auto stopping = manager.wait_for(starting_with("STOPPING=1\n"), 10s);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_THAT(*stopping, testing::MatchesRegex("STOPPING=1\nSTATUS=Остановка: ожидание завершения задачи slow-job "
                                               "\\(выполняется с [0-9.]+ [0-9:]+\\)"));
  const auto status = agent.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(server.statuses("slow-job"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  // Readiness and the stop are announced once each.
  EXPECT_EQ(std::count_if(manager.messages().begin(), manager.messages().end(), starting_with("READY=1")), 1);
  EXPECT_EQ(std::count_if(manager.messages().begin(), manager.messages().end(), starting_with("STOPPING=1")), 1);
}

TEST_F(AgentNotifications, WaitingForTheNetworkIsShownAndAnInterruptStopsIt) {
  // With no connection listed, the agent never gets past waiting for the network.
  testing_support::set_stub("nmcli", "");  // the connection manager lists nothing
  agent_process agent;
  EXPECT_EQ(manager.wait_for(containing("Ожидание"), 10s), "STATUS=Ожидание подключения к сети");
  agent.interrupt();
  EXPECT_EQ(manager.wait_for(starting_with("STOPPING=1"), 10s), "STOPPING=1\nSTATUS=Остановка");
  const auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  // The whole conversation is exactly three messages, so no READY=1 was ever sent.
  EXPECT_EQ(manager.messages(), (std::vector<std::string>{"STATUS=Запуск", "STATUS=Ожидание подключения к сети",
                                                          "STOPPING=1\nSTATUS=Остановка"}));
}

}  // namespace
