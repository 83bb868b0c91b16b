#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/utf8.h"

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

/// The length of the well-formed UTF-8 sequence of two bytes or more that
/// starts `text` (no overlong form, surrogate or code point beyond U+10FFFF);
/// 0 when none does, an ASCII byte or an empty `text` included. The JSON
/// writer's, in models/.
using models::utf8_sequence_length;

/// The longest start of `text` of at most `longest` bytes that does not end
/// inside a UTF-8 sequence: text from outside cut for a log or a status line.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t longest);

/// `text` with every control character (bytes below 0x20, and 0x7F) replaced
/// by '?': text from outside shown where a line break or an escape sequence
/// would do harm (a terminal, the service manager's status line).
[[nodiscard]] std::string printable(std::string text);

/// A zlib stream (RFC 1950) compressed as its input arrives, in steps of
/// 32768 bytes: at level 9 the same bytes compress_string() gives for the
/// whole input at once, however the input is divided. Failures are logged at
/// LOG_ERR with compress_string()'s messages. Not thread-safe; one per stream.
class deflater {
 public:
  /// Receives each piece of the stream as it is produced; may throw
  /// std::bad_alloc, which fails the stream with zlib's memory code.
  using sink = std::function<void(std::string_view)>;

  /// Starts a stream at `level`; a failure is logged and leaves it failed().
  explicit deflater(int level);
  ~deflater();
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;

  [[nodiscard]] bool failed() const { return failed_; }
  /// Compresses `input`; more may follow. False once the stream has failed.
  bool feed(std::string_view input, const sink& out);
  /// Compresses `last_input` and ends the stream. False once it has failed.
  bool finish(std::string_view last_input, const sink& out);

 private:
  bool run(std::string_view input, bool last, const sink& out);

  struct state;
  std::unique_ptr<state> state_;
  bool failed_ = false;
};

}  // namespace helpers
