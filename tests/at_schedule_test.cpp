#include "helpers/at_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using helpers::at_minutes_text;

TEST(AtMinutesText, FindsWhatTheAtPatternFinds) {
  struct at_case {
    const char* label;
    std::string body;
    std::optional<std::string> number;
  };
  const std::vector<at_case> cases = {
      {"plain", "echo reboot | at now +5 minutes", "5"},
      {"capitals", "AT NOW +1 MINUTE", "1"},
      {"mixed case", "aT nOw +12 Hours", "12"},
      {"every white space character counts as the blank", "at\vnow\f+7\r_", "7"},
      {"unit is one word character", "at now +3 m", "3"},
      {"unit may start with a digit", "at now +3 4", "3"},
      {"leading zeros kept", "at now +007 min", "007"},
      {"right after another at", "at at now +4 h", "4"},
      {"inside a longer word", "cat now +2 min", "2"},
      {"first of two", "at now +1 x; at now +2 y", "1"},
      {"first fails, second counts", "at now +x; at now +3 m", "3"},
      {"number without a blank after it", "at now +5minutes", std::nullopt},
      {"blank after the plus sign", "at now + 5 minutes", std::nullopt},
      {"two blanks before the unit", "at now +5  minutes", std::nullopt},
      {"no unit", "at now +5", std::nullopt},
      {"blank at the end", "at now +5 ", std::nullopt},
      {"unit not a word character", "at now +5 -", std::nullopt},
      {"non-ASCII unit", "at now +5 \xd0\xbc\xd0\xb8\xd0\xbd", std::nullopt},
      {"non-ASCII blank", "at\xc2\xa0now +5 m", std::nullopt},
      {"two plus signs", "at now ++5 m", std::nullopt},
      {"no number", "at now + m", std::nullopt},
      {"empty body", "", std::nullopt},
      {"cut short", "at now +", std::nullopt},
      {"a long number whole", "at now +" + std::string(100000, '9') + " m", std::string(100000, '9')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(at_minutes_text(c.body), c.number);
  }
}

}  // namespace
