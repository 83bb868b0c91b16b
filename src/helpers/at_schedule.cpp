#include "helpers/at_schedule.h"

#include <cstddef>

#include "helpers/ascii.h"

namespace helpers {

// Matched by hand rather than with a regular expression: the body comes from
// the server, and the library's matcher recurses once per digit of a number,
// so an endless one would overflow the stack.
//
// At any start the pattern can match in one way only: the number must take
// its whole run of digits, since a shorter run would be followed by a digit
// where the blank must be; the unit needs just its first word character. So
// trying the starts from left to right finds the regular expression's match.
std::optional<std::string> at_minutes_text(std::string_view body) {
  constexpr std::size_t kDigitsOffset = 8;  // "at" blank "now" blank "+"
  for (std::size_t at = 0; at + kDigitsOffset <= body.size(); ++at) {
    if (!matches_ignoring_case(body, at, "at") || !is_space(body[at + 2]) ||
        !matches_ignoring_case(body, at + 3, "now") || !is_space(body[at + 6]) || body[at + 7] != '+') {
      continue;
    }
    const std::size_t digits = at + kDigitsOffset;
    const std::size_t end = digits_end(body, digits);
    if (end > digits && end + 1 < body.size() && is_space(body[end]) && is_word(body[end + 1])) {
      return std::string(body.substr(digits, end - digits));
    }
  }
  return std::nullopt;
}

}  // namespace helpers
