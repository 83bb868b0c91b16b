#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helpers {

/// The digits N of the first "at now +N unit" in a job body: "at", one white
/// space character, "now", one white space character, "+", the digits, one
/// white space character and a word character, letters in any case. It is what
/// std::regex_search of at\snow\s\+(\d+)\s(\w+) (ECMAScript, icase) gives as
/// group 1; the unit word itself is not read. Nothing when the body holds no
/// such text. The digits are returned as they stand, however many. Pure; any
/// thread.
[[nodiscard]] std::optional<std::string> at_minutes_text(std::string_view body);

}  // namespace helpers
