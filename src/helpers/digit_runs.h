#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace helpers {

/// Runs of digits joined by single separator characters, such as the dotted
/// quad 10.12.34.5 or the install stamp 2023-5-17-9-04-33.
struct digit_runs {
  std::size_t begin = 0;               // position of the first digit in the text
  std::size_t end = 0;                 // one past the last digit
  std::vector<std::string_view> runs;  // each run, a view into the text
};

// These take the place of regular expressions such as (\d+)\.(\d+)\.(\d+)\.(\d+):
// std::regex recurses once per digit of a run, so a long run in text from
// outside would exhaust the stack. `separators` lists the characters between
// the runs in order ("..." for a dotted quad, ".../" for a.b.c.d/p); none of
// them may be a digit. Every run takes all the digits there are, as the greedy
// \d+ of such a pattern ends up doing: a shorter run would be followed by a
// digit, never by the separator. Pure; any thread.

/// The runs that start exactly at `at`: a run of digits and then, for every
/// separator, that character and another run. Nothing when the text at `at`
/// does not continue so.
[[nodiscard]] std::optional<digit_runs> digit_runs_at(std::string_view text, std::size_t at,
                                                      std::string_view separators);

/// The leftmost runs anywhere in `text`, the match std::regex_search finds for
/// the pattern; nothing when there are none. Only the first digit of a run is
/// tried as a start: one inside a run leads through the same rest of the text
/// as the run's first digit does, so it cannot match when that one does not.
/// Linear in the length of `text`.
[[nodiscard]] std::optional<digit_runs> find_digit_runs(std::string_view text, std::string_view separators);

}  // namespace helpers
