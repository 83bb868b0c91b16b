/*
 * Turns the Base64 text of a zlib stream back into bytes, in bounded pieces.
 * compressed_text_decoder cuts each appended piece into blocks of at most kBlock characters.
 * base64_decoder turns a block into bytes and carries an unfinished four-character group over to
 * the next call, and inflater passes those bytes through zlib using a fixed output window. Each
 * stage keeps its state between calls, so pieces must arrive in order. finish() is called once at
 * the end to reject text or a stream that was cut short.
 */
#include "codec.h"

#define ZLIB_CONST
#include <zlib.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace devserver {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Maps every byte to its six-bit value, or to -1 for bytes outside the alphabet, so feed() rejects
// a bad character with one lookup.
constexpr std::array<std::int8_t, 256> make_alphabet() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    values[static_cast<unsigned char>(letters[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}
constexpr auto kAlphabet = make_alphabet();

}  // namespace

void base64_decoder::feed(std::string_view text, std::string& out) {
  for (const char c : text) {
    if (ended_) throw std::runtime_error("base64: data after the padding");
    if (c == '=') {
      // Padding is allowed only as the third or fourth character of a group, because a group with
      // fewer than two real characters carries no whole byte.
      if (pending_ < 2) throw std::runtime_error("base64: misplaced padding");
      ++padding_;
    } else {
      const auto value = kAlphabet[static_cast<unsigned char>(c)];
      // A letter after "=" in the same group is refused, so padding can only close a group.
      if (value < 0 || padding_ > 0) {
        throw std::runtime_error("base64: unexpected character");
      }
      bits_ = (bits_ << 6) | static_cast<std::uint32_t>(value);
    }
    if (++pending_ < 4) continue;

    // Shifting by six bits per "=" moves the real characters to the top of 24 bits. For example,
    // "QQ==" builds 1040, shifts it to 0x410000 and appends only the first byte, 'A'.
    bits_ <<= 6 * padding_;
    const char bytes[3] = {static_cast<char>(bits_ >> 16), static_cast<char>(bits_ >> 8),
                           static_cast<char>(bits_)};
    out.append(bytes, static_cast<std::size_t>(3 - padding_));
    // A padded group must be the last one; any later character throws at the top of the loop.
    ended_ = padding_ > 0;
    bits_ = 0;
    pending_ = 0;
    padding_ = 0;
  }
}

void base64_decoder::finish() const {
  if (pending_ != 0) throw std::runtime_error("base64: text ends inside a group");
}

struct inflater::stream {
  z_stream z{};
};

inflater::inflater() : stream_(std::make_unique<stream>()), window_(kBlock) {
  if (inflateInit(&stream_->z) != Z_OK) throw std::runtime_error("zlib: inflateInit failed");
}

inflater::~inflater() { inflateEnd(&stream_->z); }

void inflater::feed(std::string_view data, std::string& out) {
  auto& z = stream_->z;
  while (!data.empty()) {
    if (ended_) throw std::runtime_error("zlib: data after the end of the stream");
    // avail_in is a uInt, so data longer than its maximum is handed to zlib in several pieces.
    const auto piece = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    z.next_in = reinterpret_cast<const Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(piece);
    // Repeats while zlib still holds input or has filled the whole window, since a full window
    // means more output may be waiting. Z_BUF_ERROR only means no progress was possible and is not
    // treated as corrupt data.
    do {
      z.next_out = reinterpret_cast<Bytef*>(window_.data());
      z.avail_out = static_cast<uInt>(window_.size());
      const int result = inflate(&z, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        ended_ = true;
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        throw std::runtime_error(std::string("zlib: ") + (z.msg ? z.msg : "inflate failed"));
      }
      out.append(window_.data(), window_.size() - z.avail_out);
      // Input left over after the end of the stream means trailing bytes, which are refused.
      if (ended_ && z.avail_in > 0) {
        throw std::runtime_error("zlib: data after the end of the stream");
      }
    } while (!ended_ && (z.avail_in > 0 || z.avail_out == 0));
    data.remove_prefix(piece);
  }
}

void inflater::finish() const {
  if (!ended_) throw std::runtime_error("zlib: the stream is incomplete");
}

void compressed_text_decoder::append(std::string_view base64_piece) {
  while (!base64_piece.empty()) {
    // Decoding at most kBlock characters at a time keeps compressed_ at about three quarters of
    // that, 49152 bytes.
    const auto chunk = base64_piece.substr(0, kBlock);
    base64_piece.remove_prefix(chunk.size());
    compressed_.clear();
    base64_.feed(chunk, compressed_);
    inflater_.feed(compressed_, output_);
  }
}

std::string compressed_text_decoder::finish() {
  base64_.finish();
  inflater_.finish();
  return std::move(output_);
}

}  // namespace devserver
