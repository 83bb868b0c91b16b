// Measures what publishing a large job output costs the agent: a job prints
// 100 MB of random printable text (which compresses poorly, so every stage is
// large), and the agent's own job processing runs it and publishes the output
// to the development server on loopback. Reports the peak memory of the agent
// process against the output size, and the time spent beyond zlib's own
// level-9 compression of the same bytes.
//
// Run inside the test bed: scripts/bench. The agent's part runs in a child
// process of its own (this binary with --agent), so that its peak memory is
// measured alone; the server runs in a third process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zaz_aradud_edera.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr const char* kDataPath = "/run/bench/output.txt";
constexpr const char* kResultPath = "/run/bench/agent-seconds";

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string random_printable(std::size_t size) {
  std::mt19937_64 random(20261212);
  std::string text(size, ' ');
  for (auto& c : text) c = static_cast<char>(' ' + random() % 95);
  return text;
}

// zlib's own work: the same bytes, level 9, the whole stream.
double zlib_seconds(const std::string& data, std::size_t& compressed_size) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> out(size);
  const auto start = clock_type::now();
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  const double elapsed = seconds_since(start);
  compressed_size = size;
  return elapsed;
}

pid_t spawn(std::vector<std::string> arguments, bool quiet) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double processor_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The agent's part: one job whose command prints the prepared text. Records
// the wall-clock time, the agent's own processor time and the command's.
int run_agent_part() {
  const auto start = clock_type::now();
  agent::process_message({"bench", std::string("cat ") + kDataPath});
  std::ofstream(kResultPath) << seconds_since(start) << ' ' << processor_seconds(RUSAGE_SELF) << ' '
                             << processor_seconds(RUSAGE_CHILDREN);
  return 0;
}

int run_driver(const char* self, const char* devserver, std::size_t size) {
  std::system("mkdir -p /run/bench /etc/zaz-aradud-edera");
  std::ofstream("/etc/zaz-aradud-edera/zaz-aradud-edera.conf") << "base_url=vel.school.test\nlog_level=error\n";
  std::ofstream("/var/lib/tarn-iso-info") << "DE=lum-d-12\n";
  std::ofstream("/etc/zaz-aradud-edera/registration") << "0f8e4a52-3c1d-4b7e-9a2f-5d6c7b8a9e01";

  // Each side is measured a few times and its best run kept: a shared machine
  // only ever adds time.
  constexpr int kRuns = 3;
  std::size_t compressed = 0;
  double zlib = 1e9;
  {
    const std::string data = random_printable(size);
    std::ofstream(kDataPath, std::ios::binary) << data;
    for (int run = 0; run < kRuns; ++run) zlib = std::min(zlib, zlib_seconds(data, compressed));
  }

  const pid_t server = spawn({devserver}, true);
  ::usleep(500000);
  double agent_seconds = 1e9;
  double agent_cpu = 1e9;
  double command_cpu = 1e9;
  long peak_kb = 0;
  bool completed = true;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t agent = spawn({self, "--agent"}, false);
    int status = 0;
    rusage usage{};
    ::wait4(agent, &status, 0, &usage);
    completed = completed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    peak_kb = std::max(peak_kb, usage.ru_maxrss);
    double wall = 0;
    double cpu = 0;
    double command = 0;
    std::ifstream(kResultPath) >> wall >> cpu >> command;
    agent_seconds = std::min(agent_seconds, wall);
    agent_cpu = std::min(agent_cpu, cpu);
    command_cpu = std::min(command_cpu, command);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  const double peak_mb = static_cast<double>(peak_kb) * 1024 / 1e6;
  const double output_mb = static_cast<double>(size) / 1e6;
  // The agent's own processor time: reading, compressing, encoding and sending,
  // without the command's time or what the server spends on each part.
  const double beyond = (agent_cpu - zlib) / zlib * 100;
  std::printf("output                     %8.1f MB (zlib level 9: %.1f MB)\n", output_mb,
              static_cast<double>(compressed) / 1e6);
  std::printf("agent peak memory          %8.1f MB  = %.2f x output   (goal: at most 3 x)\n", peak_mb,
              peak_mb / output_mb);
  std::printf("zlib level 9 alone         %8.2f s\n", zlib);
  std::printf("agent processor time       %8.2f s  = %+.1f %% beyond zlib (goal: under 20 %%)\n", agent_cpu, beyond);
  std::printf("the command (cat)          %8.2f s  processor time, not counted\n", command_cpu);
  std::printf("job run and publication    %8.2f s  wall clock, server included\n", agent_seconds);
  const bool met = peak_mb <= 3 * output_mb && beyond < 20;
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  return completed && met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--agent") return run_agent_part();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ZAZ_DEVSERVER [BYTES]\n", argv[0]);
    return 2;
  }
  const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000000;
  return run_driver(argv[0], argv[1], size);
}
