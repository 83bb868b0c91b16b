#include "helpers/bounded_search.h"

#include <cstddef>

namespace helpers {
namespace {

// No address, date or version has digit runs anywhere near this long.
constexpr std::size_t kMaxDigitRun = 1024;

bool has_overlong_digit_run(const std::string& text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > kMaxDigitRun) return true;
  }
  return false;
}

}  // namespace

bool bounded_search(const std::string& text, const std::regex& pattern, std::smatch& match) {
  if (has_overlong_digit_run(text)) return false;
  try {
    return std::regex_search(text, match, pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace helpers
