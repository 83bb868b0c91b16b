// Start-up of the agent, its service threads and its orderly end on SIGINT.
#include "zaz_aradud_edera.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "helpers/agent_status.h"
#include "helpers/error_text.h"
#include "helpers/http_helper.h"
#include "helpers/instance_lock.h"
#include "helpers/log.h"
#include "helpers/service_loop.h"
#include "helpers/service_manager.h"
#include "helpers/settings_helper.h"
#include "helpers/tls_verification.h"
#include "helpers/version_helper.h"
#include "services/environment_service.h"
#include "services/binding_service.h"
#include "services/consumer.h"
#include "services/device_activity_service.h"
#include "services/executor.h"
#include "services/host_information_service.h"
#include "services/location_service.h"
#include "services/registration_service.h"

namespace agent {

void signal_handler(int signal_number) {
  helpers::log(LOG_INFO, "Получен сигнал: %d", signal_number);
  // The job poll stops (and a job's publications stop waiting between
  // attempts); the other loops go on reporting until the process ends.
  helpers::real_sleeper().request_stop();
  // A job whose answer has arrived is run, and waited for, like any other.
  command_in_progress.close_admission();
  // The stopping status names the job only when the agent will wait for it.
  if (!command_in_progress.get()) helpers::current_status().job_finished();
  helpers::current_status().set_phase(helpers::agent_status::phase::stopping);
  while (command_in_progress.get()) {
    helpers::log(LOG_INFO, "%s", "Ожидание завершения выполнения команды...");
    command_in_progress.wait_until_clear(std::chrono::seconds(600));
  }
  // Static objects stay alive for the threads still running: no exit().
  std::_Exit(signal_number);
}

namespace {

// SIGINT is blocked in every thread and taken by one thread of its own, where
// waiting for a job and logging are safe (they are not in a signal handler).
// SIGPIPE is blocked so that a peer closing a connection yields an error, not
// the end of the agent. Commands start with neither blocked (see executor).
std::thread start_interrupt_thread() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  return std::thread([] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    int received = 0;
    while (sigwait(&interrupt, &received) != 0) {
    }
    signal_handler(received);
  });
}

// Once an interrupt has stopped the loops, the interrupt thread ends the
// process with the signal's status; the main thread must not end it first.
[[noreturn]] void leave_the_end_to(std::thread& interrupts) {
  interrupts.join();  // never returns: that thread exits the process
  std::abort();
}

// False when the agent was interrupted before a connection came up.
bool wait_for_network(helpers::sleeper& pause) {
  services::environment_service network;
  while (network.is_network_interface_active() != 0) {
    helpers::current_status().set_phase(helpers::agent_status::phase::waiting_for_network);
    helpers::log(LOG_WARNING, "%s", "Нет подключения к сети");
    if (!pause.sleep(std::chrono::seconds(60))) return false;
  }
  return true;
}

void restart_time_synchronisation() {
  const services::command_result result = services::executor().execute("systemctl restart chronyd");
  if (result.code == 0) {
    helpers::log(LOG_INFO, "%s", "Синхронизация времени на устройстве выполнена");
    return;
  }
  const std::string message = "Синхронизация времени на устройстве не выполнена. Код [" +
                              std::to_string(result.code) + "]. Сообщение [" + result.output + "]";
  helpers::log(LOG_INFO, "%s", message.c_str());
}

// What the service manager shows before the loops report: the state files.
void report_initial_state(helpers::agent_status& status) {
  services::environment_service environment;
  status.set_registered(!environment.get_device_id().empty());
  status.set_bound(environment.get_device_binding());
}

// The job's identifier is in the status while it runs, however it ends.
struct running_job_scope {
  explicit running_job_scope(const models::job& job) { helpers::current_status().job_started(job.job_id); }
  ~running_job_scope() { helpers::current_status().job_finished(); }
  running_job_scope(const running_job_scope&) = delete;
  running_job_scope& operator=(const running_job_scope&) = delete;
};

}  // namespace

void return_large_blocks_to_the_system() {
  // By default glibc raises this threshold after the first large block is
  // freed, and later ones then stay resident in the thread's arena: a 1 MiB job
  // left the agent 3 MiB larger for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

int run_agent() {
  // Whatever umask it was started with (by hand, say), nothing it makes is
  // writable by others; files others must not read get 0600 explicitly.
  ::umask(022);
  // Before anything else: a second agent touches nothing.
  static helpers::instance_lock single_instance;
  if (const helpers::io_result taken = single_instance.take(); !taken.ok()) {
    const pid_t holder = taken.error == EAGAIN ? single_instance.holder() : 0;
    const std::string message =
        holder > 0              ? "Агент уже работает (PID " + std::to_string(holder) + "): второй экземпляр не запускается"
        : taken.error == EAGAIN ? std::string("Агент уже работает: второй экземпляр не запускается")
                                : "Не удалось проверить, не работает ли уже агент: " + helpers::error_text(taken.error) +
                                      ". Агент не запускается";
    std::fprintf(stderr, "%s\n", message.c_str());
    helpers::log(LOG_ERR, "%s", message.c_str());
    return 1;
  }
  helpers::guarded({"", " (state file modes)"}, [] { services::environment_service().protect_state_files(); });
  return_large_blocks_to_the_system();
  std::thread interrupts = start_interrupt_thread();
  helpers::current_status().publish_to(helpers::notify_service_manager);
  helpers::http_helper::global_init();
  setlogmask(LOG_UPTO(helpers::settings_helper::get_log_level()));
  helpers::system_sleeper& loop_pause = helpers::real_sleeper();
  if (!wait_for_network(loop_pause)) leave_the_end_to(interrupts);

  // An interrupt stops the job poll alone: the reports go on while the agent
  // waits for a running job.
  services::consumer consumer(loop_pause);
  helpers::system_sleeper report_pause;
  services::registration_service registration(report_pause);
  services::device_activity_service device_activity("/etc/device_activity.hash", 86400, report_pause);
  services::binding_service binding(report_pause);
  services::host_information_service host_information(report_pause);
  // A running job is never cut short by an interrupt: its pauses are its own.
  helpers::system_sleeper job_pause;

  helpers::guarded({"", " (settings banner)"}, [] {
    helpers::settings_helper::show_settings();
    helpers::version_helper::show_version_info();
  });
  helpers::guarded({"", " (server verification)"}, helpers::show_tls_verification);
  // Before the first poll: a job cut off by the last stop is reported, not run again.
  helpers::guarded({"", " (result spool)"}, [] { services::agent_spool().recover_interrupted(); });
  consumer.subscribe([&job_pause, &loop_pause](models::job received) {
    const running_job_scope running(received);
    process_message(std::move(received), job_pause, loop_pause, services::agent_spool());
  });
  helpers::guarded({"", " (state files)"}, [] { report_initial_state(helpers::current_status()); });

  // Each loop on a thread of its own, started at once; the handles join them.
  auto consumer_task = std::async(std::launch::async, [&consumer] { consumer.start(); });
  auto registration_task = std::async(std::launch::async, [&registration] { registration.start(); });
  auto device_activity_task = std::async(std::launch::async, [&device_activity] { device_activity.start(); });
  auto binding_task = std::async(std::launch::async, [&binding] { binding.start(); });
  auto host_information_task = std::async(std::launch::async, [&host_information] { host_information.start(); });
  helpers::current_status().set_phase(helpers::agent_status::phase::running);

  helpers::guarded({"", " (location update)"}, [] { (void)services::location_service().set_location(); });
  helpers::guarded({"", " (time synchronisation)"}, restart_time_synchronisation);

  host_information_task.wait();
  binding_task.wait();
  device_activity_task.wait();
  registration_task.wait();
  consumer_task.wait();
  if (loop_pause.stop_requested()) leave_the_end_to(interrupts);
  interrupts.detach();
  return 0;
}

}  // namespace agent
