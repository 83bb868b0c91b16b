#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace testing_support {

/// A real forward proxy for tests that go through one: Debian's tinyproxy, run
/// in the foreground with a configuration of its own in a temporary directory,
/// listening on 127.0.0.1:`port` of the test bed's private network. Its own
/// connections to servers leave from 127.0.0.2, so a server can tell a request
/// that came through it from one that came directly. Stopped on destruction.
class forward_proxy {
 public:
  /// Starts it and returns once it accepts connections; throws std::runtime_error
  /// when it does not within a few seconds.
  explicit forward_proxy(int port = 3128);
  ~forward_proxy();
  forward_proxy(const forward_proxy&) = delete;
  forward_proxy& operator=(const forward_proxy&) = delete;

  /// "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  /// The tunnels it has opened to a server so far (CONNECT requests it carried out).
  [[nodiscard]] std::size_t tunnels() const;

  static constexpr const char* kOutgoingAddress = "127.0.0.2";

 private:
  int port_;
  std::string directory_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
