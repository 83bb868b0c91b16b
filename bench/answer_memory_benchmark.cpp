// Measures what a broken or hostile job server can make the agent's memory do.
// For each kind of answer the real agent binary is started against the
// development server, left to settle while the server has no job for it, and
// then given that answer to one job poll. Reports the agent's peak memory
// (VmHWM) before and after, and its resident size a moment later.
//
// Run inside the test bed: scripts/bench.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "dev_server.h"
#include "fixtures.h"
#include "helpers/http_helper.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDeviceId = "0f8e4a52-3c1d-4b7e-9a2f-5d6c7b8a9e01";
const std::string kJobs = std::string("/vel/storage/api/jobs/") + kDeviceId;

struct memory {
  long peak_kib = 0;      // VmHWM
  long resident_kib = 0;  // VmRSS
};

std::optional<memory> memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  memory found;
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") status >> found.peak_kib;
    if (key == "VmRSS:") status >> found.resident_kib;
    status.ignore(1 << 10, '\n');
  }
  if (found.peak_kib == 0) return std::nullopt;
  return found;
}

std::string flat_array(std::size_t size) {
  std::string text = "[";
  text.reserve(size);
  while (text.size() + 4 < size) text += "0,";
  return text + "0]";
}

std::string job_answer(std::size_t size) {
  const std::string head = R"({"JobId":"large","Body":": )";
  return head + std::string(size - head.size() - 3, 'x') + R"("})";
}

struct scenario {
  const char* label;
  devserver::response answer;
  bool runs_a_job = false;
};

bool wait_for_polls(const devserver::dev_server& server, std::size_t count) {
  return server.wait_for_requests("GET", kJobs, count, 60s);
}

}  // namespace

int main() {
  testing_support::provision_device("jobs_poll_delay=1\n");
  testing_support::write_file("/etc/zaz-aradud-edera/registration", kDeviceId);
  devserver::dev_server server;
  if (!server.start("/run/testbed/tls/cert.pem", "/run/testbed/tls/key.pem")) {
    std::fprintf(stderr, "cannot start the development server: %s\n", server.last_error().c_str());
    return 1;
  }

  const std::size_t limit = helpers::kJobAnswerLimit;
  const std::vector<scenario> scenarios = {
      {"100 MiB with a length", {.body = "[", .body_size = std::size_t{100} << 20}},
      {"100 MiB chunked", {.body = "[", .body_size = std::size_t{100} << 20, .chunked = true}},
      {"50 MB of [", {.body = "[", .body_size = 50000000, .chunked = true}},
      {"50 MB flat array", {.body = flat_array(50000000)}},
      {"60 MB job", {.body = job_answer(60000000)}},
      {"1 MiB of [ (within the limit)", {.body = "[", .body_size = limit}},
      {"1 MiB flat array (within the limit)", {.body = flat_array(limit)}},
      {"1 MiB job (within the limit)", {.body = job_answer(limit)}, true},
  };

  std::printf("%-38s %12s %12s %12s %12s\n", "answer", "idle peak", "peak after", "idle RSS", "RSS after");
  bool within_goal = true;
  for (const auto& s : scenarios) {
    server.answer("GET", kJobs, {{.status = 404}});
    server.clear();
    testing_support::agent_process agent;
    // Settled: the loops have started and a few polls found no job.
    if (!wait_for_polls(server, 3)) {
      std::fprintf(stderr, "%s: the agent does not poll\n", s.label);
      return 1;
    }
    std::this_thread::sleep_for(2s);
    const auto idle = memory_of(agent.pid());

    const std::size_t polls = server.requests("GET", kJobs).size();
    server.answer("GET", kJobs, {s.answer, {.status = 404}});
    if (s.runs_a_job) {
      server.wait_for_requests("POST", "/vel/outputs/publish", 1, 60s);
    } else if (!wait_for_polls(server, polls + 2)) {
      std::fprintf(stderr, "%s: the agent stopped polling\n", s.label);
      return 1;
    }
    const auto after = memory_of(agent.pid());
    std::this_thread::sleep_for(3s);
    const auto settled = memory_of(agent.pid());
    if (!idle || !after || !settled) {
      std::fprintf(stderr, "%s: the agent ended\n", s.label);
      return 1;
    }
    std::printf("%-38s %9ld KiB %9ld KiB %9ld KiB %9ld KiB\n", s.label, idle->peak_kib, after->peak_kib,
                idle->resident_kib, settled->resident_kib);
    within_goal &= after->peak_kib <= idle->peak_kib + 16 * 1024 && settled->resident_kib <= idle->resident_kib + 2048;
  }
  std::printf("goal (peak at most idle peak + 16 MiB, resident back within 2 MiB): %s\n",
              within_goal ? "met" : "NOT met");
  return within_goal ? 0 : 1;
}
