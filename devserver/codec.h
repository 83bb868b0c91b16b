#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

// Standard Base64 ("+/" alphabet, "=" padding, no line breaks) decoded in
// pieces of any length: a group of four characters may straddle two pieces.
class base64_decoder {
 public:
  /// Appends the bytes of `text` to `out`. Throws std::runtime_error on a
  /// character outside the alphabet or on data after the padding.
  void feed(std::string_view text, std::string& out);
  /// Throws std::runtime_error when the text fed so far ends inside a group.
  void finish() const;

 private:
  std::uint32_t bits_ = 0;
  int pending_ = 0;  // characters of the current group seen so far
  int padding_ = 0;  // "=" characters in the current group
  bool ended_ = false;
};

// Inflates a zlib stream fed in pieces; owns its z_stream.
class inflater {
 public:
  inflater();
  ~inflater();
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  /// Appends the bytes inflated from `data` to `out`. Throws std::runtime_error
  /// on corrupt data or on bytes after the end of the stream.
  void feed(std::string_view data, std::string& out);
  /// Throws std::runtime_error unless the stream has reached its end.
  void finish() const;

 private:
  struct stream;
  std::unique_ptr<stream> stream_;
  std::vector<char> window_;
  bool ended_ = false;
};

// The Base64 text of a zlib stream, given in consecutive pieces, turned back
// into the original bytes without ever holding the whole text or the whole
// compressed stream.
class compressed_text_decoder {
 public:
  void append(std::string_view base64_piece);
  /// The inflated bytes; throws std::runtime_error when the text or the stream
  /// is incomplete.
  std::string finish();

 private:
  base64_decoder base64_;
  inflater inflater_;
  std::string compressed_;  // one block of decoded bytes on its way to zlib
  std::string output_;
};

}  // namespace devserver
