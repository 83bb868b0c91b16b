#include "helpers/error_text.h"

#include <cstring>

namespace helpers {

std::string error_text(int error_number) {
  char buffer[256] = {};
  // The GNU strerror_r returns either its buffer or a static immutable text.
  return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace helpers
