/*
 * Tests a helper that looks in a text for runs of ASCII digits joined by a given string of
 * separator characters, one separator between each pair of runs, and reports the run texts and the
 * byte span they cover. A table of cases drives find_digit_runs, which returns the leftmost such
 * match. A second test drives digit_runs_at, which matches only from one given offset.
 */
#include "helpers/digit_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using helpers::digit_runs_at;
using helpers::find_digit_runs;

// Copies the views into owned strings so they can be compared with EXPECT_EQ against the table's
// expected vectors.
std::vector<std::string> texts_of(const std::vector<std::string_view>& runs) {
  return {runs.begin(), runs.end()};
}

TEST(FindDigitRuns, FindsTheLeftmostRunsEachTakenWhole) {
  struct runs_case {
    const char* label;
    std::string text;
    std::string separators;
    std::vector<std::string> runs;  // empty: none found
    std::size_t begin;
    std::size_t end;
  };
  // 100000 sevens check that a very long run is still taken whole; its case expects end at 100000
  // + 6 for ".1.2.3".
  const std::string long_run(100000, '7');
  // Worked case: in "1.5.1.2.3/8" with ".../", a match from offset 0 reads 1, 5, 1 and 2, then
  // finds '.' where '/' is needed, so the match found starts at 2 and ends at 11.
  const std::vector<runs_case> cases = {
      {"dotted quad", "10.12.34.5", "...", {"10", "12", "34", "5"}, 0, 10},
      {"inside other text", "host 10.1.2.3 up", "...", {"10", "1", "2", "3"}, 5, 13},
      {"a fifth number is not read", "1.2.3.4.5", "...", {"1", "2", "3", "4"}, 0, 7},
      {"first start fails, a later one counts", "1.2.3.x 4.5.6.7", "...", {"4", "5", "6", "7"}, 8, 15},
      {"runs of a failed attempt start the match", "1.5.1.2.3/8", ".../", {"5", "1", "2", "3", "8"}, 2, 11},
      {"the second run starts the match", "1-2.3.4.5", "...", {"2", "3", "4", "5"}, 2, 9},
      {"three numbers only", "91.2.3", "...", {}, 0, 0},
      {"subnet", "net 10.0.0.0/24 lan", ".../", {"10", "0", "0", "0", "24"}, 4, 15},
      {"subnet prefix taken whole", "10.0.0.0/0032", ".../", {"10", "0", "0", "0", "0032"}, 0, 13},
      {"address without a prefix", "10.0.0.0", ".../", {}, 0, 0},
      {"doubled separator", "1..2.3.4", "...", {}, 0, 0},
      {"stamp", "2023-5-17-9-04-33\n", "-----", {"2023", "5", "17", "9", "04", "33"}, 0, 17},
      {"non-ASCII digits are no digits", "\xd9\xa1.2.3.4", "...", {}, 0, 0},
      {"a long run whole", long_run + ".1.2.3", "...", {long_run, "1", "2", "3"}, 0, long_run.size() + 6},
      {"empty text", "", "...", {}, 0, 0},
      {"no separators: the first run", "ab 123 45", "", {"123"}, 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = find_digit_runs(c.text, c.separators);
    // Cases with no expected runs only check that nothing is found; continue skips the span
    // checks.
    if (c.runs.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    // ASSERT ends the test here so an empty optional is never dereferenced below.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(texts_of(found->runs), c.runs);
    EXPECT_EQ(found->begin, c.begin);
    EXPECT_EQ(found->end, c.end);
  }
}

TEST(DigitRunsAt, MatchesOnlyAtTheGivenPosition) {
  // Offset 0 holds 'x', so no match may start there even though one starts at offset 1.
  EXPECT_FALSE(digit_runs_at("x1.2.3.4", 0, "...").has_value());
  const auto found = digit_runs_at("x1.2.3.4y", 1, "...");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->begin, 1U);
  // End 8 stops before the 'y', which is no digit and no separator.
  EXPECT_EQ(found->end, 8U);
  // Inside a run the match starts where it is asked to.
  const auto inner = digit_runs_at("91.2.3.4", 1, "...");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(texts_of(inner->runs), (std::vector<std::string>{"1", "2", "3", "4"}));
  // Offset 8 lies past the end of this 7-byte text.
  EXPECT_FALSE(digit_runs_at("1.2.3.4", 8, "...").has_value());
}

}  // namespace
