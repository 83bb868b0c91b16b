/*
 * Keeps the agent's one-line status under a single mutex. Each setter changes its field with the
 * lock held and then calls changed(), which formats the whole line afresh. The line goes to the
 * publisher when it differs from the last one sent, or when it marks becoming ready or beginning
 * to stop. publish_to() clears the remembered line, so the present line is sent at once.
 * current_status() is the single instance that the services update.
 */
#include "helpers/agent_status.h"

#include <utility>

#include "helpers/string_helper.h"

namespace helpers {
namespace {

// Bytes of a job identifier kept before it is cut and marked with an ellipsis.
constexpr std::size_t kLongestJobId = 64;

std::string local_time(std::int64_t seconds) { return local_time_text(seconds, "%d.%m %H:%M:%S"); }

// The identifier comes from the server: a line break in it would end the
// status and start another assignment to the service manager.
std::string printable_job_id(const std::string& id) {
  const std::string_view shown = utf8_prefix(id, kLongestJobId);
  // The ellipsis is added only when the prefix is shorter than the identifier, and printable()
  // then runs over the whole result.
  return printable(std::string(shown) + (shown.size() < id.size() ? "…" : ""));
}

// Codes not listed are shown as they are: 500 gives "ошибка, код 500".
std::string poll_outcome(std::int64_t code) {
  if (code == 200) return "получена задача";
  if (code == 404) return "задач нет";
  if (code == 0) return "нет ответа сервера";
  return "ошибка, код " + std::to_string(code);
}

}  // namespace

void agent_status::publish_to(publisher publish) {
  std::lock_guard lock(mutex_);
  publish_ = std::move(publish);
  // format() never returns an empty line, so after clearing the line is always sent.
  published_.clear();
  changed(update::announce::nothing);
}

void agent_status::set_phase(phase next) {
  std::lock_guard lock(mutex_);
  // Repeating the phase sends nothing, so ready or stopping is announced only when the phase
  // changes into it.
  if (next == phase_) return;
  phase_ = next;
  changed(next == phase::running    ? update::announce::ready
          : next == phase::stopping ? update::announce::stopping
                                    : update::announce::nothing);
}

void agent_status::set_registered(bool registered) {
  std::lock_guard lock(mutex_);
  if (registered == registered_) return;
  registered_ = registered;
  changed(update::announce::nothing);
}

void agent_status::set_bound(bool bound) {
  std::lock_guard lock(mutex_);
  if (bound == bound_) return;
  bound_ = bound;
  changed(update::announce::nothing);
}

void agent_status::record_poll(std::int64_t code) {
  std::lock_guard lock(mutex_);
  // A poll always stores its time; changed() drops it only when the line comes out identical, e.g.
  // the same outcome within the same second.
  last_poll_ = poll{clock_.now_seconds(), code};
  changed(update::announce::nothing);
}

void agent_status::job_started(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  running_ = job{printable_job_id(job_id), clock_.now_seconds()};
  changed(update::announce::nothing);
}

void agent_status::job_finished() {
  std::lock_guard lock(mutex_);
  running_.reset();
  changed(update::announce::nothing);
}

void agent_status::set_results_waiting(std::size_t count, std::int64_t oldest_age) {
  constexpr std::int64_t kHour = 3600;
  // The age is put into words outside the lock. It is shown only with waiting results and past an
  // hour: 3600 seconds gives nothing, 3601 gives words.
  const std::string oldest = count > 0 && oldest_age > kHour ? duration_in_words(oldest_age) : std::string();
  std::lock_guard lock(mutex_);
  if (results_waiting_ == count && oldest_waiting_ == oldest) return;
  results_waiting_ = count;
  oldest_waiting_ = oldest;
  changed(update::announce::nothing);
}

std::string agent_status::line() const {
  std::lock_guard lock(mutex_);
  return format();
}

std::string agent_status::format() const {
  std::string text;
  switch (phase_) {
    // These phases return at once, so waiting results are shown only while running or stopping.
    case phase::starting: return "Запуск";
    case phase::waiting_for_network: return "Ожидание подключения к сети";
    case phase::stopping:
      text = "Остановка";
      if (running_) {
        text += ": ожидание завершения задачи " + running_->id + " (выполняется с " + local_time(running_->since) + ")";
      }
      break;
    case phase::running:
      text = registered_ ? "Устройство зарегистрировано" : "Устройство не зарегистрировано";
      text += bound_ ? ", привязано к школе" : ", не привязано к школе";
      text += last_poll_ ? "; опрос задач " + local_time(last_poll_->at) + ": " + poll_outcome(last_poll_->code)
                         : std::string("; задачи ещё не запрашивались");
      if (running_) text += "; выполняется задача " + running_->id + " с " + local_time(running_->since);
      break;
  }
  if (results_waiting_ > 0) text += "; результатов ждут отправки: " + std::to_string(results_waiting_);
  if (!oldest_waiting_.empty()) text += ", старейший ждёт " + oldest_waiting_;
  return text;
}

void agent_status::changed(update::announce moment) {
  // Before a publisher is set nothing is formatted; publish_to() later sends the line of that
  // moment.
  if (!publish_) return;
  std::string text = format();
  // A change that does not show (registration while waiting for the network,
  // a poll with the same outcome in the same second) costs no message.
  if (moment == update::announce::nothing && text == published_) return;
  // The update holds a reference to text, so text is moved into published_ only after the
  // publisher returns.
  publish_(update{text, moment});
  published_ = std::move(text);
}

agent_status& current_status() {
  // A function-local static, built on first use with the system clock.
  static agent_status status;
  return status;
}

}  // namespace helpers
