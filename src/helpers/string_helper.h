#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace helpers {

/// Operations on byte strings shared across the agent. Stateless; any thread.
class string_helper {
 public:
  /// Replaces, left to right, every occurrence of `from` in `s` by `to`; the
  /// inserted text is never searched again. An empty `from` changes nothing.
  static void replace_all(std::string& s, std::string_view from, std::string_view to);

  /// The pieces of `s` between occurrences of `delimiter`: always one more piece
  /// than there are occurrences (empty pieces included). An empty delimiter
  /// gives `s` as the only piece.
  static std::vector<std::string> split_by_delimeter(const std::string& s, const std::string& delimiter);

  /// `s` cut into consecutive chunks of `size` bytes, the last holding the rest;
  /// empty for an empty `s` or a size below 1.
  static std::vector<std::string> split(const std::string& s, int size);

  /// Appends the zlib stream (RFC 1950) of `in`, compressed at `level`, to `out`.
  /// Returns 0 on success; -1 after logging the zlib failure at LOG_ERR, with `out`
  /// holding whatever was produced before it.
  [[nodiscard]] static int compress_string(const std::string& in, std::string& out, int level);
};

}  // namespace helpers
