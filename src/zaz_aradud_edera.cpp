// Start-up of the agent, its service threads and its orderly end on SIGINT.
#include "zaz_aradud_edera.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <thread>

#include "helpers/http_helper.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "helpers/version_helper.h"
#include "services/environment_service.h"
#include "services/binding_service.h"
#include "services/consumer.h"
#include "services/device_activity_service.h"
#include "services/executor.h"
#include "services/host_information_service.h"
#include "services/location_service.h"
#include "services/registration_service.h"

in_progress_flag command_in_progress;

void in_progress_flag::set(bool value) {
  {
    std::lock_guard lock(mutex_);
    value_.store(value);
  }
  if (!value) cleared_.notify_all();
}

bool in_progress_flag::wait_until_clear(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return cleared_.wait_for(lock, timeout, [this] { return !value_.load(); });
}

void signal_handler(int signal_number) {
  helpers::log(LOG_INFO, "Получен сигнал: %d", signal_number);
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
void install_interrupt_handling() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  std::thread([] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    int received = 0;
    while (sigwait(&interrupt, &received) != 0) {
    }
    signal_handler(received);
  }).detach();
}

void wait_for_network(helpers::sleeper& pause) {
  services::environment_service network;
  while (network.is_network_interface_active() != 0) {
    helpers::log(LOG_WARNING, "%s", "Нет подключения к сети");
    pause.sleep(std::chrono::seconds(60));
  }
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

// A one-time step of the main thread: whatever it throws is logged, and the
// service loops, already running or about to start, carry on.
template <class Step>
void run_guarded(const char* step, Step&& run) {
  try {
    run();
  } catch (const std::exception& error) {
    helpers::log(LOG_ERR, "Непредвиденная ошибка (%s): %s", step, error.what());
  }
}

}  // namespace

int run_agent() {
  install_interrupt_handling();
  helpers::http_helper::global_init();
  setlogmask(LOG_UPTO(helpers::settings_helper::get_log_level()));
  helpers::sleeper& pause = helpers::real_sleeper();
  wait_for_network(pause);

  services::consumer consumer(pause);
  services::registration_service registration(pause);
  services::device_activity_service device_activity("/etc/device_activity.hash", 86400, pause);
  services::binding_service binding(pause);
  services::host_information_service host_information(pause);

  run_guarded("settings banner", [] {
    helpers::settings_helper::show_settings();
    helpers::version_helper::show_version_info();
  });
  consumer.subscribe([&pause](job received) { process_message(std::move(received), pause); });

  // Each loop on a thread of its own, started at once; the handles join them.
  auto consumer_task = std::async(std::launch::async, [&consumer] { consumer.start(); });
  auto registration_task = std::async(std::launch::async, [&registration] { registration.start(); });
  auto device_activity_task = std::async(std::launch::async, [&device_activity] { device_activity.start(); });
  auto binding_task = std::async(std::launch::async, [&binding] { binding.start(); });
  auto host_information_task = std::async(std::launch::async, [&host_information] { host_information.start(); });

  run_guarded("location update", [] { (void)services::location_service().set_location(); });
  run_guarded("time synchronisation", restart_time_synchronisation);

  host_information_task.wait();
  binding_task.wait();
  device_activity_task.wait();
  registration_task.wait();
  consumer_task.wait();
  return 0;
}
