#include "helpers/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace helpers {

void log(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    return;
  }
  std::string message(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  syslog(priority, "%s", message.c_str());
}

}  // namespace helpers
