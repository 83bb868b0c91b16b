#pragma once

#include <cstddef>
#include <string_view>

// ASCII character classes and case folding for the hand-written scanners of
// text from outside (job bodies, command output, settings files, server
// answers). They read no locale, so every thread gets the same answer for
// every byte: bytes from 0x80 up belong to no class and have no case. In the
// "C" locale, which the agent never leaves, they agree with <cctype> and with
// the \d, \s and \w classes and the case-insensitive matching of std::regex.
namespace helpers {

/// 0 to 9 (\d).
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

/// Space, tab, line feed, vertical tab, form feed or carriage return (\s, isspace).
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// A to Z in either case.
constexpr bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Letter, digit or underscore (\w).
constexpr bool is_word(char c) noexcept { return is_letter(c) || is_digit(c) || c == '_'; }

/// 0 to 9, a to f, A to F.
constexpr bool is_hex_digit(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// `c` with A to Z turned into a to z; every other byte unchanged.
constexpr char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `text` holds `word` at position `at`, letters compared without case.
/// False when `word` would run past the end of `text` (or `at` lies beyond it).
constexpr bool matches_ignoring_case(std::string_view text, std::size_t at, std::string_view word) noexcept {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (to_lower(text[at + i]) != to_lower(word[i])) return false;
  }
  return true;
}

/// The end of the run of digits that starts at `at`: `at` itself when no
/// digit stands there.
constexpr std::size_t digits_end(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

}  // namespace helpers
