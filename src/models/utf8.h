#pragma once

#include <cstddef>
#include <string_view>

namespace models {

/// The length of the well-formed UTF-8 sequence of two bytes or more that
/// starts `text` (no overlong form, surrogate or code point beyond U+10FFFF);
/// 0 when none does, an ASCII byte or an empty `text` included.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

}  // namespace models
