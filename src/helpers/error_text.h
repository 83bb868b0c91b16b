#pragma once

#include <string>

namespace helpers {

/// The text of an errno value, without the shared buffer of strerror().
std::string error_text(int error_number);

}  // namespace helpers
