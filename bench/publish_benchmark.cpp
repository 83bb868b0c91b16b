// Measures what a large job output costs the agent: a job prints 100 MB of
// random printable text (which compresses poorly, so every stage is large),
// and the agent's own job processing runs it, keeps its result in the spool
// and publishes it to the development server on loopback. Reports the agent
// process's peak memory against its peak before the job, and its processor
// time against zlib's level-9 compression and the Base64 encoding of the same
// bytes, the two taking turns. Then the same memory bound for 1 GiB of
// output, and for the 100 MB with the spool on a 2 MiB file system, which
// refuses the output early.
//
// Run inside the test bed: scripts/bench. The agent's part runs in a child
// process of its own (this binary with --agent), so that its peak memory is
// measured alone; the server runs in a third process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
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

#include "helpers/base64.h"
#include "helpers/http_helper.h"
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

double processor_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The floor: the processor time of zlib's level-9 compression of the same
// bytes, the whole stream, and of the Base64 encoding of that stream.
double floor_seconds(const std::string& data, std::size_t& compressed_size) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> out(size);
  const double start = processor_seconds(RUSAGE_SELF);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  const std::string encoded =
      helpers::base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), size), false);
  compressed_size = size;
  return processor_seconds(RUSAGE_SELF) - start;
}

// The process's peak resident size so far (VmHWM), in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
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

// The agent's part: one job running `command`. Records the peak memory before
// and after it, the wall-clock time, the agent's own processor time and the
// command's.
int run_agent_part(const std::string& command) {
  agent::return_large_blocks_to_the_system();
  helpers::http_helper::global_init();
  const long idle_kib = peak_kib();
  // The job's own processor time, as in an agent that is already running: the
  // process's start (loading, libcurl's and OpenSSL's set-up) is not the job's.
  const double started = processor_seconds(RUSAGE_SELF);
  const auto start = clock_type::now();
  agent::process_message({"bench", command});
  std::ofstream(kResultPath) << seconds_since(start) << ' ' << processor_seconds(RUSAGE_SELF) - started << ' '
                             << processor_seconds(RUSAGE_CHILDREN) << ' ' << idle_kib << ' ' << peak_kib();
  return 0;
}

struct agent_run {
  double wall = 0;
  double cpu = 0;
  double command_cpu = 0;
  long idle_kib = 0;
  long peak_kib = 0;
  bool completed = false;

  double growth_mib() const { return static_cast<double>(peak_kib - idle_kib) / 1024; }
};

agent_run run_agent(const char* self, const std::string& command) {
  const pid_t agent = spawn({self, "--agent", command}, false);
  int status = 0;
  ::waitpid(agent, &status, 0);
  agent_run measured;
  measured.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream(kResultPath) >> measured.wall >> measured.cpu >> measured.command_cpu >> measured.idle_kib >>
      measured.peak_kib;
  return measured;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run_driver(const char* self, const char* devserver, std::size_t size) {
  std::system("mkdir -p /run/bench /etc/zaz-aradud-edera");
  std::ofstream("/etc/zaz-aradud-edera/zaz-aradud-edera.conf") << "base_url=vel.school.test\nlog_level=error\n";
  std::ofstream("/var/lib/tarn-iso-info") << "DE=lum-d-12\n";
  std::ofstream("/etc/zaz-aradud-edera/registration") << "0f8e4a52-3c1d-4b7e-9a2f-5d6c7b8a9e01";

  const pid_t server = spawn({devserver}, true);
  ::usleep(500000);

  // The floor and the agent's part run by turns, nine times each, and each
  // side's best run is kept: both do fixed work, which a shared machine only
  // ever slows, and taking turns lets a slow spell of the machine fall on both
  // sides rather than on one. The pairs' median ratio is shown as well.
  constexpr int kPairs = 9;
  std::size_t compressed = 0;
  std::vector<double> floors;
  std::vector<double> ratios;
  std::vector<agent_run> runs;
  {
    const std::string data = random_printable(size);
    std::ofstream(kDataPath, std::ios::binary) << data;
    for (int pair = 0; pair < kPairs; ++pair) {
      floors.push_back(floor_seconds(data, compressed));
      runs.push_back(run_agent(self, std::string("cat ") + kDataPath));
      ratios.push_back(runs.back().cpu / floors.back());
    }
  }
  const auto by_growth = [](const agent_run& a, const agent_run& b) { return a.growth_mib() < b.growth_mib(); };
  const agent_run& largest = *std::max_element(runs.begin(), runs.end(), by_growth);
  const auto best_of = [&](double agent_run::*field) {
    double best = 1e9;
    for (const agent_run& run : runs) best = std::min(best, run.*field);
    return best;
  };
  const double best_floor = *std::min_element(floors.begin(), floors.end());
  const double ratio = best_of(&agent_run::cpu) / best_floor;
  const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
  bool completed = std::all_of(runs.begin(), runs.end(), [](const agent_run& run) { return run.completed; });

  std::system("mkdir -p /var/lib/zaz-aradud-edera");
  const bool small_spool = ::mount("bench", "/var/lib/zaz-aradud-edera", "tmpfs", 0, "size=2m") == 0;
  const agent_run full_disk = run_agent(self, std::string("cat ") + kDataPath);
  if (small_spool) ::umount("/var/lib/zaz-aradud-edera");
  ::unlink(kDataPath);
  const agent_run gibibyte = run_agent(self, "head -c 1073741824 /dev/zero | tr '\\0' a");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  completed = completed && full_disk.completed && gibibyte.completed;

  std::printf("output                        %8.1f MB of random printable text (zlib level 9: %.1f MB)\n",
              static_cast<double>(size) / 1e6, static_cast<double>(compressed) / 1e6);
  std::printf("agent peak memory             %8.1f MiB, %.1f MiB above its peak before the job (goal: 32 MiB)\n",
              static_cast<double>(largest.peak_kib) / 1024, largest.growth_mib());
  std::printf("zlib level 9 + Base64 alone   %8.2f s  processor time, best of %d\n", best_floor, kPairs);
  std::printf("agent processor time          %8.2f s  = %.2f x that (goal: at most 1.1 x); pair by pair: median "
              "%.2f x, %.2f x to %.2f x\n",
              best_of(&agent_run::cpu), ratio, median(ratios), *lowest, *highest);
  std::printf("the command (cat)             %8.2f s  processor time, not counted\n", best_of(&agent_run::command_cpu));
  std::printf("job run and publication       %8.2f s  wall clock, server included\n", best_of(&agent_run::wall));
  std::printf("1 GiB output, agent peak      %8.1f MiB, %.1f MiB above its peak before the job (goal: 32 MiB)\n",
              static_cast<double>(gibibyte.peak_kib) / 1024, gibibyte.growth_mib());
  std::printf("spool on 2 MiB, agent peak    %8.1f MiB, %.1f MiB above its peak before the job (goal: 32 MiB)%s\n",
              static_cast<double>(full_disk.peak_kib) / 1024, full_disk.growth_mib(),
              small_spool ? "" : " (NOT MEASURED: no tmpfs)");
  const bool met = largest.growth_mib() <= 32 && gibibyte.growth_mib() <= 32 && full_disk.growth_mib() <= 32 &&
                   small_spool && ratio <= 1.1;
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  return completed && met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--agent") return run_agent_part(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ZAZ_DEVSERVER [BYTES]\n", argv[0]);
    return 2;
  }
  const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000000;
  return run_driver(argv[0], argv[1], size);
}
