#include "helpers/string_helper.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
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

std::string_view utf8_prefix(std::string_view text, std::size_t longest) {
  if (text.size() <= longest) return text;
  std::size_t cut = longest;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string printable(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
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
  deflater stream(level);
  bool reserved = false;
  const bool done = stream.finish(in, [&](std::string_view piece) {
    // Reserving the worst case once keeps a multi-megabyte output from being
    // copied over and over while it grows; without room for it, nothing is kept.
    if (!reserved) {
      out.reserve(out.size() + compressBound(static_cast<uLong>(std::min<std::size_t>(in.size(), ULONG_MAX))) + 64);
      reserved = true;
    }
    out.append(piece);
  });
  if (!done) return -1;
  // Text shrinks to a fraction of the worst case reserved for it; the slack
  // would otherwise stay allocated through encoding and upload.
  if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
  return 0;
}

struct deflater::state {
  z_stream stream{};
  bool open = false;
  ~state() {
    if (open) deflateEnd(&stream);
  }
};

deflater::deflater(int level) : state_(std::make_unique<state>()) {
  if (deflateInit(&state_->stream, level) != Z_OK) {
    log(LOG_ERR, "[string_helper]: Произошла ошибка при инициализации zlib");
    failed_ = true;
    return;
  }
  state_->open = true;
}

deflater::~deflater() = default;

bool deflater::feed(std::string_view input, const sink& out) { return run(input, false, out); }

bool deflater::finish(std::string_view last_input, const sink& out) { return run(last_input, true, out); }

bool deflater::run(std::string_view input, bool last, const sink& out) {
  if (failed_) return false;
  // Stored blocks (level 0) are cut to the room deflate is given, so every call
  // gets exactly this much: the stream does not depend on anything else.
  constexpr std::size_t kStep = 32768;
  unsigned char piece[kStep];
  z_stream& z = state_->stream;
  int result = Z_OK;
  try {
    for (;;) {
      if (z.avail_in == 0 && !input.empty()) {
        const std::size_t take = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
        z.next_in = reinterpret_cast<const Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(take);
        input.remove_prefix(take);
      }
      z.next_out = piece;
      z.avail_out = kStep;
      result = deflate(&z, last && input.empty() ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t produced = kStep - z.avail_out;
      if (produced > 0) out(std::string_view(reinterpret_cast<const char*>(piece), produced));
      if (result != Z_OK) break;
      // Without Z_FINISH, deflate is done with the input once it consumed all
      // of it and did not fill the room it had.
      if (!last && z.avail_in == 0 && input.empty() && z.avail_out != 0) return true;
    }
  } catch (const std::exception&) {
    // Only the receiver can fail to grow; zlib has a code for that.
    result = Z_MEM_ERROR;
  }
  if (last && result == Z_STREAM_END) return true;
  const char* message = z.msg != nullptr ? z.msg : zError(result);
  log(LOG_ERR, "[string_helper]: Произошла ошибка в процессе сжатия строки zlib. Код [%d]. Сообщение [%s]", result,
      message);
  failed_ = true;
  return false;
}

}  // namespace helpers
