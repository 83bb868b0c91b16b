#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace models {

/// The states of a job the job server is told of.
enum class job_state {
  running,    ///< "Выполняется": the command has started
  done,       ///< "Выполнено": it ended with status 0
  timed_out,  ///< "Таймаут": the time limit stopped it
  failed,     ///< "Ошибка": it failed, or could not run, or was cut off
};

/// The state as the server reads it.
[[nodiscard]] const char* wire_text(job_state state);

/// The state whose wire text is `text`, if any.
[[nodiscard]] std::optional<job_state> job_state_named(std::string_view text);

/// A job's status as published to the job server.
struct job_status {
  std::string job_id;
  std::string device_id;
  job_state state = job_state::running;
};

/// {"JobId":...,"DeviceId":...,"Status":...}, compact.
std::string to_json(const job_status& status);

}  // namespace models
