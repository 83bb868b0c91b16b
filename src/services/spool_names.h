#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace services::spool {

// The files of an entry: its record, its output, the compressed output while
// it is written, the output a recovery rebuilds, and any of them set aside.
inline constexpr std::string_view kRecordSuffix = ".result";
inline constexpr std::string_view kOutputSuffix = ".output";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kRecoveringSuffix = ".recovering";
inline constexpr std::string_view kDamagedSuffix = ".damaged";

/// What an entry's name "<sequence>.<born>.<job id>" tells. Earlier versions
/// named entries by their 20-digit sequence alone: `born` is empty then.
struct entry_name {
  std::uint64_t sequence = 0;
  std::optional<std::int64_t> born{};
  std::string job_id{};
};

/// The name of a new entry: the sequence in 20 digits, its birth in lived
/// seconds, the job id with every byte but letters, digits, '-' and '_' as
/// %XX (left out when longer than 160 characters: the record still has it).
[[nodiscard]] std::string entry_name_text(std::uint64_t sequence, std::int64_t born, const std::string& job_id);

/// Nothing when `name` is not what entry_name_text() writes, or an earlier
/// version's sequence alone; a sequence is below 10^19 - 1, so that the next
/// one always fits 20 digits.
[[nodiscard]] std::optional<entry_name> parse_entry_name(std::string_view name);

/// The name of the file of `entry` with `suffix`.
[[nodiscard]] inline std::string file_of(const std::string& entry, std::string_view suffix) {
  return entry + std::string(suffix);
}

/// A file of the spool: the entry it belongs to, which of its files it is
/// (one of the suffixes above but kDamagedSuffix), and whether it was set aside.
struct file_name {
  std::string entry{};
  std::string_view suffix{};
  bool damaged = false;
};

/// Nothing for a file that is no entry's (the clock, a temporary file, a
/// name of another hand).
[[nodiscard]] std::optional<file_name> parse_file_name(std::string_view file);

}  // namespace services::spool
