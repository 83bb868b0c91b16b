// Measures what the idle agent costs: the processor time (the agent's and its
// children's) and the processes started by one activity cycle on a device
// where nothing changed, the same after an RPM transaction, and the processor
// time of one publication on a kept connection against one on a new
// connection per request.
//
// Run inside the test bed: scripts/bench. The development server runs in a
// process of its own, so that its work is not counted; the agent's part runs
// in a PID namespace of its own, where every process (or thread) it starts
// takes the next number, so that the numbers taken count them.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dev_server.h"
#include "dev_server_fixture.h"
#include "fixtures.h"
#include "helpers/http_helper.h"
#include "services/device_activity_service.h"

namespace {

constexpr int kCycles = 20;
constexpr int kPublications = 200;
constexpr const char* kPublishUrl = "https://vel.school.test:443/vel/statuses/publish";
constexpr const char* kStatus =
    R"({"JobId":"6f1c","DeviceId":"0f8e4a52-3c1d-4b7e-9a2f-5d6c7b8a9e01","Status":"Выполняется"})";

double cpu_milliseconds() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

// The last number handed out in this process's PID namespace.
long last_pid() {
  std::ifstream file("/proc/sys/kernel/ns_last_pid");
  long pid = 0;
  file >> pid;
  return pid;
}

void install(const std::string& name, const std::string& version) {
  testing_support::shell("rpm -U --justdb --nodeps --noscripts '" +
                         testing_support::build_rpm({.name = name, .version = version}) + "'");
}

struct cycle_cost {
  double cpu_ms = 0;
  double starts = 0;
};

// The mean cost of `count` activity cycles.
cycle_cost measure_cycles(services::device_activity_service& service, int count) {
  const double cpu = cpu_milliseconds();
  const long pid = last_pid();
  for (int i = 0; i < count; ++i) {
    std::string url;
    std::string body;
    service.get_request_data(testing_support::kDeviceId, url, body);
    int delay = 0;
    if (service.send(url, body, delay) != 0) std::fprintf(stderr, "an activity report failed\n");
  }
  return {(cpu_milliseconds() - cpu) / count, static_cast<double>(last_pid() - pid) / count};
}

// The mean processor time of one publication; a new client per request when
// `fresh`, one kept client otherwise.
double measure_publications(bool fresh) {
  const helpers::http_helper kept;
  (void)kept.post(kPublishUrl, kStatus, "");  // the connection is up before the clock starts
  const double cpu = cpu_milliseconds();
  for (int i = 0; i < kPublications; ++i) {
    const helpers::http_response answer = fresh ? helpers::http_helper().post(kPublishUrl, kStatus, "")
                                                : kept.post(kPublishUrl, kStatus, "");
    if (answer.code != 200) std::fprintf(stderr, "a publication failed: %s\n", answer.body.c_str());
  }
  return (cpu_milliseconds() - cpu) / kPublications;
}

int agent_part() {
  testing_support::write_file("/etc/zaz-aradud-edera/registration", testing_support::kDeviceId);
  services::device_activity_service service;
  measure_cycles(service, 1);  // the first cycle asks everything and reports in full
  const cycle_cost unchanged = measure_cycles(service, kCycles);
  install("lum-identify", "2.4.0");
  const cycle_cost changed = measure_cycles(service, 1);
  const double kept = measure_publications(false);
  const double fresh = measure_publications(true);
  std::printf("activity cycle, nothing changed:  %.2f ms processor time, %.1f processes started\n", unchanged.cpu_ms,
              unchanged.starts);
  std::printf("activity cycle after an RPM installation:  %.2f ms, %.1f processes started\n", changed.cpu_ms,
              changed.starts);
  std::printf("publication on a kept connection:  %.3f ms processor time\n", kept);
  std::printf("publication on a new connection:  %.3f ms processor time\n", fresh);
  return 0;
}

}  // namespace

int main() {
  testing_support::provision_device();
  testing_support::write_file("/etc/os-release", "NAME=\"Lum\"\nVERSION=\"12\"\n");
  testing_support::write_file("/etc/lumbuild", "lum-d 12.4\n");
  testing_support::write_file("/etc/luminstall", "2024-01-02-03-04-05\n");
  testing_support::write_file("/etc/lumupdver", "12.4.1\n2024-05-01\n");
  testing_support::write_file("/etc/lumupdfull", "2024-05-02\n");
  for (const char* package : {"zaz-aradud-edera", "lum-identify", "pam_lum-auth", "lum_appstore"}) {
    install(package, "2.3.1");
  }

  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    devserver::dev_server instance;
    if (!instance.start(testing_support::kCertificate, testing_support::kPrivateKey)) _exit(1);
    (void)write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) return 1;

  if (unshare(CLONE_NEWPID) != 0) {
    std::perror("unshare");
    return 1;
  }
  const pid_t agent = fork();
  if (agent == 0) {
    const int code = agent_part();
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  waitpid(agent, &status, 0);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
