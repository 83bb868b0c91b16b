/*
 * Stands in for the system log daemon by binding a datagram socket at /dev/log. A receiver thread
 * turns each datagram into a log_record under mutex_ and wakes waiters through arrived_. Queries
 * first call settle(), which sends a numbered marker through the same socket and waits until the
 * receiver has seen it, so everything sent earlier is already recorded. The destructor wakes the
 * receiver through a pipe and joins it before removing the socket file. captured_log() keeps one
 * instance for the whole test binary.
 */
#include "syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

// This is the path syslog() sends to, so binding here captures this process and its children.
constexpr const char* kLogPath = "/dev/log";
// Datagrams starting with this prefix are markers from settle(), not log records.
const std::string kMarker = "syslog_capture-marker-";

// "<PRI>Mmm dd hh:mm:ss ident: text" as glibc's syslog() sends it.
log_record parse(const std::string& datagram) {
  // "<11>" followed by the timestamp and "prog: disk full" gives severity 11 & 7 = 3, the low
  // three bits of the priority, and text "disk full". A datagram not starting with '<' is kept
  // whole with severity 0.
  log_record record;
  const auto close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) {
    record.text = datagram;
    return record;
  }
  record.severity = std::stoi(datagram.substr(1, close - 1)) & 7;
  constexpr std::size_t kTimestamp = 16;  // "Dec 12 18:44:18 "
  // The search starts after the fixed-width timestamp, so the colons inside hh:mm:ss are not taken
  // as the end of the tag.
  const auto tag_end = datagram.find(": ", close + 1 + kTimestamp);
  record.text = tag_end == std::string::npos ? datagram.substr(close + 1) : datagram.substr(tag_end + 2);
  return record;
}

}  // namespace

syslog_capture::syslog_capture() {
  ::unlink(kLogPath);
  // The old socket file is unlinked first because bind fails on a path that already exists.
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) throw std::runtime_error("syslog_capture: socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kLogPath, sizeof address.sun_path - 1);
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("syslog_capture: cannot bind /dev/log (run inside the test bed)");
  }
  // A large receive buffer keeps bursts of messages from being dropped while the receiver is busy.
  // The setsockopt result is not checked.
  int buffer = 8 << 20;
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("syslog_capture: pipe failed");
  stop_pipe_read_.reset(pipe_fds[0]);
  stop_pipe_write_.reset(pipe_fds[1]);
  // The thread starts last, once the socket and both pipe ends are set, because receive() uses all
  // three.
  receiver_ = std::thread([this] { receive(); });
}

// One byte on the pipe makes poll() in receive() report the stop descriptor, and the thread
// returns.
syslog_capture::~syslog_capture() {
  (void)!::write(stop_pipe_write_.get(), "x", 1);
  receiver_.join();
  ::unlink(kLogPath);
}

void syslog_capture::receive() {
  std::string buffer(1 << 20, '\0');
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_pipe_read_.get(), POLLIN, 0}};
    // An infinite timeout. A failed poll, such as one interrupted by a signal, just retries.
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked before reading, so datagrams still queued at shutdown stay unread.
    if (fds[1].revents != 0) return;
    const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) continue;
    {
      std::lock_guard lock(mutex_);
      const std::string datagram = buffer.substr(0, static_cast<std::size_t>(got));
      if (datagram.rfind(kMarker, 0) == 0) {
        // Markers only move markers_seen_ and never appear among the records.
        markers_seen_ = std::stoull(datagram.substr(kMarker.size()));
      } else {
        records_.push_back(parse(datagram));
      }
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    arrived_.notify_all();
  }
}

std::vector<log_record> syslog_capture::records() const {
  settle();
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<log_record> syslog_capture::records(std::string_view prefix) const {
  std::vector<log_record> matching;
  for (auto& record : records()) {
    if (record.text.starts_with(prefix)) matching.push_back(std::move(record));
  }
  return matching;
}

std::vector<std::string> syslog_capture::texts(int severity) const {
  std::vector<std::string> result;
  for (const auto& record : records()) {
    if (record.severity == severity) result.push_back(record.text);
  }
  return result;
}

std::vector<std::string> syslog_capture::texts() const {
  std::vector<std::string> result;
  for (const auto& record : records()) result.push_back(record.text);
  return result;
}

bool syslog_capture::contains(int severity, const std::string& text) const {
  return count(severity, text) > 0;
}

std::size_t syslog_capture::count(int severity, const std::string& text) const {
  std::size_t n = 0;
  for (const auto& record : records()) {
    if (record.severity == severity && record.text == text) ++n;
  }
  return n;
}

bool syslog_capture::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // No settle here: the predicate rechecks every record on each arrival and returns true at once
  // if the text is already there.
  return arrived_.wait_for(lock, timeout, [&] {
    for (const auto& record : records_) {
      if (record.text == text) return true;
    }
    return false;
  });
}

std::optional<log_record> syslog_capture::wait_for_prefix(const std::string& prefix,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<log_record> found;
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& record : records_) {
      if (record.text.rfind(prefix, 0) == 0) {
        found = record;
        return true;
      }
    }
    return false;
  });
  return found;
}

void syslog_capture::settle() const {
  // Datagrams on a unix socket arrive in the order they were sent: once a marker
  // sent now has been received, so has everything this process logged before.
  std::unique_lock lock(mutex_);
  // Each call gets a higher number, and the lock is released before sending so the receiver can
  // take it.
  const std::uint64_t marker = ++markers_sent_;
  lock.unlock();
  helpers::unique_fd client(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kLogPath, sizeof address.sun_path - 1);
  const std::string text = kMarker + std::to_string(marker);
  if (::sendto(client.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address) < 0) {
    // If the marker cannot be sent, settle returns without waiting.
    return;
  }
  lock.lock();
  // `>=` because a later marker from another settle() also covers this one. The wait is at most 10
  // seconds.
  arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return markers_seen_ >= marker; });
}

void syslog_capture::clear() {
  settle();
  std::lock_guard lock(mutex_);
  records_.clear();
}

syslog_capture& captured_log() {
  static syslog_capture instance;
  return instance;
}

}  // namespace testing_support
