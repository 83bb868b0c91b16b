#include "helpers/string_helper.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>

#include "helpers/log.h"

namespace helpers {

void string_helper::replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t found = s.find(from);
  if (found == std::string::npos) return;

  // Job output of several megabytes passes through here: rebuilding it in one
  // pass stays linear where erase/insert in place would move the tail each time.
  std::string result;
  result.reserve(s.size());
  std::size_t copied = 0;
  do {
    result.append(s, copied, found - copied);
    result.append(to);
    copied = found + from.size();
    found = s.find(from, copied);
  } while (found != std::string::npos);
  result.append(s, copied, std::string::npos);
  s.swap(result);
}

std::vector<std::string> string_helper::split_by_delimeter(const std::string& s, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.push_back(s);
    return pieces;
  }
  std::size_t start = 0;
  for (std::size_t found = s.find(delimiter); found != std::string::npos; found = s.find(delimiter, start)) {
    pieces.emplace_back(s, start, found - start);
    start = found + delimiter.size();
  }
  pieces.emplace_back(s, start, std::string::npos);
  return pieces;
}

std::vector<std::string> string_helper::split(const std::string& s, int size) {
  std::vector<std::string> chunks;
  if (size < 1) return chunks;
  const auto step = static_cast<std::size_t>(size);
  chunks.reserve(s.size() / step + 1);
  for (std::size_t start = 0; start < s.size(); start += step) chunks.emplace_back(s, start, step);
  return chunks;
}

int string_helper::compress_string(const std::string& in, std::string& out, int level) {
  // Stored blocks (level 0) are cut to the room deflate is given, so every call
  // gets exactly this much: the stream does not depend on how `out` was reserved.
  constexpr std::size_t kStep = 32768;

  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) {
    log(LOG_ERR, "[string_helper]: Произошла ошибка при инициализации zlib");
    return -1;
  }

  std::size_t written = out.size();
  int result = Z_OK;
  try {
    // Reserving the worst case once (plus one step of slack) keeps a
    // multi-megabyte output from being copied over and over while it grows;
    // deflate then writes straight into it.
    out.reserve(written + deflateBound(&stream, in.size()) + kStep);
    const auto* next_in = reinterpret_cast<const Bytef*>(in.data());
    std::size_t left_in = in.size();
    do {
      if (stream.avail_in == 0 && left_in > 0) {
        const auto take = static_cast<uInt>(std::min<std::size_t>(left_in, std::numeric_limits<uInt>::max()));
        stream.next_in = next_in;
        stream.avail_in = take;
        next_in += take;
        left_in -= take;
      }
      out.resize(written + kStep);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      stream.avail_out = kStep;
      result = deflate(&stream, left_in == 0 ? Z_FINISH : Z_NO_FLUSH);
      written += kStep - stream.avail_out;
    } while (result == Z_OK);
  } catch (const std::exception&) {
    // Only the output can fail to grow; zlib has a code for that.
    result = Z_MEM_ERROR;
  }
  out.resize(written);
  // Text shrinks to a fraction of the worst case reserved for it; the slack
  // would otherwise stay allocated through encoding and upload.
  if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
  const char* message = stream.msg != nullptr ? stream.msg : zError(result);
  deflateEnd(&stream);

  if (result == Z_STREAM_END) return 0;
  log(LOG_ERR, "[string_helper]: Произошла ошибка в процессе сжатия строки zlib. Код [%d]. Сообщение [%s]", result,
      message);
  return -1;
}

}  // namespace helpers
