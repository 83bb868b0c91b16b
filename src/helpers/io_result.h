#pragma once

namespace helpers {

/// The outcome of a file operation: 0, or the errno of the call that failed,
/// taken where it failed.
struct io_result {
  int error = 0;
  [[nodiscard]] bool ok() const noexcept { return error == 0; }
};

}  // namespace helpers
