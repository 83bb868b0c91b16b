#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "helpers/clock.h"

namespace helpers {

/// What the agent is doing, kept as one line for the service manager
/// ("systemctl status" shows it). The services report the moments that
/// matter; every change formats the line afresh and hands it to the
/// publisher, in the order the changes happened. Any thread.
///
/// The line, in the agent's running phase:
///   "Устройство <зарегистрировано | не зарегистрировано>, <привязано к школе |
///    не привязано к школе>; <опрос задач ДД.ММ ЧЧ:ММ:СС: задач нет | получена
///    задача | нет ответа сервера | ошибка, код N | задачи ещё не запрашивались>
///    [; выполняется задача <id> с ДД.ММ ЧЧ:ММ:СС][; результатов ждут отправки: N]"
/// Before that "Запуск" or "Ожидание подключения к сети"; once stopping
/// "Остановка[: ожидание завершения задачи <id> (выполняется с ДД.ММ ЧЧ:ММ:СС)]"
/// and the waiting results. Times are local. A part that was never reported is
/// left out (the waiting results, until the result spool reports them) or
/// says so.
class agent_status {
 public:
  enum class phase { starting, waiting_for_network, running, stopping };

  /// One change as the publisher gets it: the new line, and whether it is the
  /// moment the agent became ready or began to stop (each announced once).
  struct update {
    enum class announce { nothing, ready, stopping };
    const std::string& line;
    announce moment;
  };
  using publisher = std::function<void(const update&)>;

  explicit agent_status(const clock& now = system_clock()) : clock_(now) {}
  agent_status(const agent_status&) = delete;
  agent_status& operator=(const agent_status&) = delete;

  /// Where every later change goes; the present line is sent at once. A
  /// change that leaves the line as it was is not sent again. The publisher is
  /// called with the status's lock held, so it must not call back into this
  /// object.
  void publish_to(publisher publish);

  void set_phase(phase next);
  void set_registered(bool registered);
  void set_bound(bool bound);
  /// The outcome of a job poll, as its HTTP status: 200 a job, 404 none, 0 no
  /// answer, anything else an error. Timed by the clock.
  void record_poll(std::int64_t code);
  /// The job now running, from now on; its identifier comes from the server,
  /// so control characters are replaced and it is cut to 64 bytes.
  void job_started(const std::string& job_id);
  void job_finished();
  /// How many job results wait in the spool to be sent (shown when not 0),
  /// and for how long the oldest has waited (shown past an hour): the
  /// consumer reports it after each job and each redelivery pass.
  void set_results_waiting(std::size_t count, std::int64_t oldest_age = 0);

  [[nodiscard]] std::string line() const;

 private:
  struct poll {
    std::int64_t at;
    std::int64_t code;
  };
  struct job {
    std::string id;
    std::int64_t since;
  };

  [[nodiscard]] std::string format() const;  // mutex_ held
  void changed(update::announce moment);     // mutex_ held

  const clock& clock_;
  mutable std::mutex mutex_;
  publisher publish_;                        // guarded by mutex_
  std::string published_;                    // guarded by mutex_: the line last sent
  phase phase_ = phase::starting;            // guarded by mutex_
  bool registered_ = false;                  // guarded by mutex_
  bool bound_ = false;                       // guarded by mutex_
  std::optional<poll> last_poll_;            // guarded by mutex_
  std::optional<job> running_;               // guarded by mutex_
  std::size_t results_waiting_ = 0;          // guarded by mutex_
  std::string oldest_waiting_;               // guarded by mutex_; its age in words, past an hour
};

/// The agent's own status, which its services update. The agent connects it to
/// the service manager at start; until then changes go nowhere.
agent_status& current_status();

}  // namespace helpers
