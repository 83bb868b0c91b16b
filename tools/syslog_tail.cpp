// Prints, for a person watching a demo in the test bed, every record sent to
// /dev/log: one line each, with its severity. Runs until interrupted.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* severity_name(int severity) {
  static const char* const names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  // Only the low three bits of a priority are the severity, so facility bits are dropped; for
  // example, priority 14 gives index 6, INFO.
  return names[severity & 7];
}

}  // namespace

int main() {
  const char* path = "/dev/log";
  ::unlink(path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("syslog-tail: /dev/log");
    return 1;
  }
  // A datagram longer than this buffer is cut short by recv.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Errors and empty datagrams are skipped, so the loop never exits by itself.
    if (got <= 0) continue;
    std::string record(buffer.data(), static_cast<std::size_t>(got));
    int priority = 0;
    std::string text = record;
    const auto close = record.find('>');
    if (record.size() > 1 && record[0] == '<' && close != std::string::npos) {
      priority = std::atoi(record.c_str() + 1);
      // The search for ": " starts 17 characters past '>'; if none is found, everything after '>'
      // is kept.
      const auto tag_end = record.find(": ", close + 17);
      text = tag_end == std::string::npos ? record.substr(close + 1) : record.substr(tag_end + 2);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::printf("%-7s %s\n", severity_name(priority), text.c_str());
    // Flushing shows each line at once even when stdout is a pipe.
    std::fflush(stdout);
  }
}
