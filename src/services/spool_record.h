#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/job_result.h"

namespace services::spool {

/// How far a job's entry has come. Each stage is written over the last, so
/// the record on disk always tells what a restart must do.
enum class stage {
  running,  ///< the command runs: a restart reports the job "Ошибка", never runs it again
  ended,    ///< the command ended with `result.status`; its output is not stored yet
  stored,   ///< the result is whole on disk, with what the server has accepted
};

/// An entry's record, "<entry>.result".
struct record {
  spool::stage stage = spool::stage::stored;
  job_result result{};       // job and device always; the rest from `ended` on
  std::int64_t started = 0;  // wall-clock seconds the command started (before `stored`)
  std::string cut{};         // why the output was cut, when it was (before `stored`)
};

/// The record as stored: compact JSON. A stored result's record is the one
/// earlier versions wrote, member for member; the other stages add "stage".
[[nodiscard]] std::string record_text(const record& value);

/// What a record's text holds.
struct parsed_record {
  std::optional<record> value{};
  const char* problem = nullptr;  // why there is no value
};

/// The record in `text`, or why it is not one: "запись не разбирается" (no
/// JSON object of the expected members) or "неизвестная версия или неполная
/// запись". Never throws; any thread.
[[nodiscard]] parsed_record parse_record(const std::string& text);

}  // namespace services::spool
