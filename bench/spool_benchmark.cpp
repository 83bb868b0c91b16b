// Measures what the result spool's bookkeeping costs as it fills: with 5 and
// with 5000 results waiting, the time to store one result, to record one
// acceptance by the server, and to find a served job's result.
//
// Run inside the test bed: scripts/bench. The spool lives under a directory
// of /run, on the test bed's file system.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "helpers/clock.h"
#include "services/result_spool.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct costs {
  double store_ms = 0;
  double accept_ms = 0;
  double find_ms = 0;
};

services::job_result small_result(const std::string& job_id) {
  services::job_result result{.job_id = job_id, .device_id = "bench", .status = models::job_state::done,
                              .data = "output of " + job_id};
  result.output_size = result.data_size = result.data.size();
  return result;
}

double milliseconds_each(clock_type::time_point start, int count) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count() / count;
}

costs measure(std::size_t waiting) {
  const std::string root = "/run/spool-bench-" + std::to_string(waiting);
  std::system(("rm -rf " + root + " && mkdir -p " + root + "/var/lib").c_str());
  services::result_spool spool{services::state_paths(root)};
  spool.recover_interrupted();
  for (std::size_t i = 0; i < waiting; ++i) {
    services::job_result result = small_result("waiting-" + std::to_string(i));
    (void)spool.store(result);
  }
  constexpr int kRounds = 200;
  costs measured;
  std::vector<services::job_result> stored;
  auto start = clock_type::now();
  for (int i = 0; i < kRounds; ++i) {
    stored.push_back(small_result("new-" + std::to_string(i)));
    (void)spool.store(stored.back());
  }
  measured.store_ms = milliseconds_each(start, kRounds);
  start = clock_type::now();
  for (auto& result : stored) {
    result.status_accepted = true;
    spool.record_progress(result);
  }
  measured.accept_ms = milliseconds_each(start, kRounds);
  start = clock_type::now();
  for (int i = 0; i < kRounds; ++i) (void)spool.find("waiting-" + std::to_string(i % waiting));
  measured.find_ms = milliseconds_each(start, kRounds);
  std::system(("rm -rf " + root).c_str());
  return measured;
}

}  // namespace

int main() {
  const costs few = measure(5);
  const costs many = measure(5000);
  std::printf("results waiting                 %10s %10s\n", "5", "5000");
  std::printf("store one result (ms)           %10.3f %10.3f  (goal: at most 0.5 with 5000)\n", few.store_ms,
              many.store_ms);
  std::printf("record one acceptance (ms)      %10.3f %10.3f\n", few.accept_ms, many.accept_ms);
  std::printf("find a served job's result (ms) %10.3f %10.3f  (goal: at most 0.1 with 5000)\n", few.find_ms,
              many.find_ms);
  const bool met = many.store_ms <= 0.5 && many.find_ms <= 0.1;
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  return met ? 0 : 1;
}
