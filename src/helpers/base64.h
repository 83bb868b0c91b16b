#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "models/base64.h"

namespace helpers {

/// The length of the Base64 text of `size` bytes.
using models::base64_size;

/// The Base64 text of `data` (any bytes, zero bytes included), without line
/// breaks. `url` false: RFC 4648 section 4 alphabet with "=" padding; true: the
/// section 5 alphabet with "." as padding. Cannot fail; any thread.
std::string base64_encode(std::string_view data, bool url);

/// Writes the standard-alphabet Base64 text of `data` at `out`, which has room
/// for 2 * base64_size(data.size()) bytes, and returns the end of the text.
/// With `escape_solidus` every "/" is written as "\/", the text as it stands
/// inside a JSON string for a reader that expects the solidus escaped.
inline char* base64_write(std::string_view data, char* out, bool escape_solidus) {
  return models::base64_write(data, out,
                              escape_solidus ? models::base64_alphabet::standard_in_json
                                             : models::base64_alphabet::standard);
}

}  // namespace helpers
