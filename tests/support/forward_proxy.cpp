/*
 * Runs tinyproxy as a child process for one test. The constructor writes a configuration into a
 * fresh temporary directory, spawns the proxy with its output sent to a file there, and polls the
 * port until a connection succeeds, throwing with that output if the child exits or five seconds
 * pass. tunnels reads the proxy's log in the same directory, and the destructor sends SIGTERM and
 * reaps the child.
 */
#include "forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fixtures.h"
#include "helpers/unique_fd.h"

// Passing environ gives the proxy this process's current environment, including a PATH changed by
// override_tool's setenv.
extern char** environ;

namespace testing_support {
namespace {

bool accepts_connections(int port) {
  const helpers::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

forward_proxy::forward_proxy(int port) : port_(port), directory_(make_temp_dir("tinyproxy")) {
  const std::string config = directory_ + "/tinyproxy.conf";
  // Outgoing connections are bound to kOutgoingAddress, CONNECT is allowed only to port 443, and
  // LogLevel Connect puts the connection lines that tunnels counts into the log.
  write_file(config, "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Bind " + std::string(kOutgoingAddress) +
                         "\n"
                         "Timeout 60\n"
                         "MaxClients 50\n"
                         "Allow 127.0.0.1\n"
                         "ConnectPort 443\n"
                         "LogLevel Connect\n"
                         "LogFile \"" + directory_ + "/log\"\n");
  std::string program = "tinyproxy";
  std::string foreground = "-d";
  std::string config_option = "-c";
  std::string config_path = config;
  // posix_spawnp wants non-const char pointers, so the arguments are held in local strings that
  // outlive the call.
  char* argv[] = {program.data(), foreground.data(), config_option.data(), config_path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null; standard output goes to the output file, and standard
  // error is made a copy of it, so startup errors can be read back after a failure.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string output = directory_ + "/output";
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp returns an error number instead of setting errno, and looks the program up on
  // PATH.
  const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("forward_proxy: cannot start tinyproxy");
  // Polling every 20 ms gives roughly 250 attempts before the five-second deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!accepts_connections(port_)) {
    int status = 0;
    // waitpid with WNOHANG returns the pid only when the child has already exited, which reaps it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("forward_proxy: tinyproxy did not start: " + read_file(output));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

forward_proxy::~forward_proxy() {
  // Only a started proxy is signalled; waiting afterwards reaps it so no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string forward_proxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Counts log lines containing the connection phrase; a log not yet written opens as a failed
// stream and gives 0.
std::size_t forward_proxy::tunnels() const {
  std::ifstream log(directory_ + "/log");
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Established connection to host") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace testing_support
