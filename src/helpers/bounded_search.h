#pragma once

#include <regex>
#include <string>

namespace helpers {

/// std::regex_search of `pattern` in `text`, for patterns made of digit runs
/// (\d+). The matcher recurses once per character of a run, so a text from
/// outside with a run of some tens of thousands of digits would overflow the
/// stack: a text with a digit run over 1024 characters, or one the matcher
/// gives up on, counts as no match. Any thread.
[[nodiscard]] bool bounded_search(const std::string& text, const std::regex& pattern, std::smatch& match);

}  // namespace helpers
