#pragma once

#include <string>
#include <string_view>

namespace helpers {

/// The Base64 text of `data` (any bytes, zero bytes included), without line
/// breaks. `url` false: RFC 4648 section 4 alphabet with "=" padding; true: the
/// section 5 alphabet with "." as padding. Cannot fail; any thread.
std::string base64_encode(std::string_view data, bool url);

}  // namespace helpers
