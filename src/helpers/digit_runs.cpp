/*
 * Matches runs of digits joined by given separators without std::regex. digit_runs_at walks a
 * single start position run by run. find_digit_runs tries the first digit of each run from left to
 * right and returns the first start that matches.
 */
#include "helpers/digit_runs.h"

#include "helpers/ascii.h"

namespace helpers {

std::optional<digit_runs> digit_runs_at(std::string_view text, std::size_t at, std::string_view separators) {
  digit_runs found;
  found.begin = at;
  found.runs.reserve(separators.size() + 1);
  std::size_t position = at;
  for (std::size_t run = 0; run <= separators.size(); ++run) {
    if (run > 0) {
      if (position >= text.size() || text[position] != separators[run - 1]) return std::nullopt;
      ++position;
    }
    const std::size_t end = digits_end(text, position);
    if (end == position) return std::nullopt;
    found.runs.push_back(text.substr(position, end - position));
    position = end;
  }
  found.end = position;
  return found;
}

std::optional<digit_runs> find_digit_runs(std::string_view text, std::string_view separators) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Skips a digit that follows a digit, so in "123.4" only the "1" is tried as a start.
    if (!is_digit(text[at]) || (at > 0 && is_digit(text[at - 1]))) continue;
    if (auto found = digit_runs_at(text, at, separators)) return found;
  }
  return std::nullopt;
}

}  // namespace helpers
