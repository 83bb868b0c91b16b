// The "at now +N unit" matcher of job bodies against std::regex of its pattern.
#include <optional>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "helpers/at_schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kMaxRegexInput) return 0;
  const std::string body(fuzz::text_of(data, size));
  const std::optional<std::string> number = helpers::at_minutes_text(body);

  // Matches "at", whitespace, "now", whitespace, "+", captured digits, whitespace and a word, in
  // any letter case: "AT NOW +5 Minutes" gives "5".
  static const std::regex pattern(R"(at\snow\s\+(\d+)\s(\w+))", std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  if (std::regex_search(body, match, pattern)) {
    fuzz::require(number.has_value(), "the pattern matches, the matcher does not", body);
    // The matcher must return exactly group 1 of the leftmost match.
    fuzz::require(*number == match.str(1), "another number than the pattern's", *number, match.str(1));
  } else {
    fuzz::require(!number.has_value(), "the matcher matches, the pattern does not", body);
  }
  return 0;
}
