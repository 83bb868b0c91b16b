// Measures, from outside the spool, the two windows in which a crash or a
// power cut could still cost a job something: from the command's exit to its
// status on disk (for outputs of every size: the status must not wait for the
// output still in the pipe), and from the server's acceptance of a status or
// an output part to that acceptance on disk (a kill inside it sends the
// message again after a restart).
//
// Run inside the test bed: scripts/bench. The agent's own job processing runs
// jobs against the development server on loopback; the command writes the
// time it ends as its last act; a thread watching the spool's directory
// (inotify) notes when each record is renamed into place or removed. A
// record is flushed, with its directory, right after: on tmpfs that costs
// nothing, on a device's disk its own fsync time comes on top.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_server_fixture.h"
#include "fixtures.h"
#include "helpers/unique_fd.h"
#include "recording_sleeper.h"
#include "services/result_spool.h"
#include "zaz_aradud_edera.h"

namespace {

using wall = std::chrono::system_clock;
constexpr const char* kSpool = "/var/lib/zaz-aradud-edera";
constexpr const char* kExitFile = "/run/bench-exit";
constexpr const char* kData = "/run/bench-data";
constexpr double kGoalMs = 2.0;

std::string read_if_there(const std::string& path);

struct record_event {
  wall::time_point at;
  std::string content;  // empty: the record was removed
};

// Notes every record of the spool renamed into place or removed, with the
// time and what the record then held.
class record_watch {
 public:
  record_watch() : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(inotify_.get(), kSpool, IN_MOVED_TO | IN_DELETE);
    thread_ = std::thread([this] { run(); });
  }
  ~record_watch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<record_event> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[16384];
    while (!stop_) {
      // Asleep until a record moves: the watch takes no core from the agent.
      pollfd ready{inotify_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got <= 0) continue;
      const auto now = wall::now();
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (!name.ends_with(".result")) continue;
        std::string content;
        // A record may be gone again by now: its next state replaced it.
        if (event->mask & IN_MOVED_TO) content = read_if_there(std::string(kSpool) + "/" + name);
        const std::lock_guard lock(mutex_);
        events_.push_back({now, content});
      }
    }
  }

  helpers::unique_fd inotify_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<record_event> events_;
  std::thread thread_;
};

std::string read_if_there(const std::string& path) {
  try {
    return testing_support::read_file(path);
  } catch (const std::exception&) {
    return "?";
  }
}

double ms_between(wall::time_point from, wall::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct figures {
  std::vector<double> exit_to_status;
  std::vector<double> acceptance_to_disk;
};

void print(const char* label, std::vector<double> values) {
  if (values.empty()) {
    std::printf("  %-36s no samples\n", label);
    return;
  }
  std::sort(values.begin(), values.end());
  const double worst = values.back();
  std::printf("  %-36s median %6.3f ms, 99th %6.3f ms, max %6.3f ms (%zu)  %s\n", label, values[values.size() / 2],
              values[std::min(values.size() - 1, values.size() * 99 / 100)], worst, values.size(),
              worst <= kGoalMs ? "goal met" : "GOAL NOT MET");
}

// One job printing `size` bytes, run by the agent's own job processing.
void one_job(devserver::dev_server& server, services::result_spool& spool, record_watch& watch, std::size_t size,
             int round, figures& out) {
  server.clear();
  (void)watch.take();
  const std::string job = "window-" + std::to_string(size) + "-" + std::to_string(round);
  const std::string body = "head -c " + std::to_string(size) + " " + kData + "; date +%s%N > " + kExitFile;
  testing_support::recording_sleeper no_waits;
  agent::process_message({job, body}, no_waits, no_waits, spool);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the watch has seen everything
  const std::vector<record_event> events = watch.take();
  const wall::time_point exited{std::chrono::nanoseconds(std::stoll(testing_support::read_file(kExitFile)))};
  for (const auto& event : events) {
    // The first record after the exit is the end's: the result's comes after
    // it (by then the file may hold the result already).
    if (event.at >= exited && !event.content.empty()) {
      out.exit_to_status.push_back(ms_between(exited, event.at));
      break;
    }
  }
  // Each message the server accepted after the command's end, to the first
  // change of the record at or after it.
  for (const auto& request : server.requests()) {
    if (request->method != "POST" || request->status != 200 || request->answered < exited) continue;
    for (const auto& event : events) {
      if (event.at < request->answered) continue;
      out.acceptance_to_disk.push_back(ms_between(request->answered, event.at));
      break;
    }
  }
}

}  // namespace

int main() {
  testing_support::provision_device();
  testing_support::write_file("/etc/zaz-aradud-edera/registration", testing_support::kDeviceId);
  devserver::dev_server server;
  if (!server.start(testing_support::kCertificate, testing_support::kPrivateKey)) {
    std::fprintf(stderr, "the development server did not start: %s\n", server.last_error().c_str());
    return 1;
  }
  testing_support::shell(std::string("head -c 60000000 /dev/urandom | base64 -w 100 > ") + kData);
  services::result_spool spool;
  spool.recover_interrupted();
  record_watch watch;
  std::printf("Durability windows (the agent's job processing, development server on loopback):\n");
  const struct {
    const char* label;
    std::size_t size;
    int rounds;
  } sizes[] = {
      {"100 B", 100, 30}, {"1 MB", 1000000, 15}, {"6 MB (2 parts)", 6000000, 8}, {"50 MB (7 parts)", 50000000, 4}};
  for (const auto& size : sizes) {
    figures measured;
    for (int round = 0; round < size.rounds; ++round) one_job(server, spool, watch, size.size, round, measured);
    std::printf(" output %s\n", size.label);
    print("command's exit -> its status on disk", measured.exit_to_status);
    print("server's 200 -> acceptance on disk", measured.acceptance_to_disk);
  }
  return 0;
}
