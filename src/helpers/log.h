#pragma once

#include <syslog.h>

namespace helpers {

/// Formats a message and writes it to syslog with the given priority.
///
/// `format` must be a literal of this program: text from outside (configuration,
/// files, command output, server bodies) is only ever passed as an argument, and
/// the finished message reaches syslog through "%s". Safe to call from any thread.
void log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace helpers
