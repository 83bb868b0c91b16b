/*
 * Checks string_helper's text routines against tables of cases, and checks its zlib compression
 * against streams built with zlib directly. The helper functions make the inputs: seeded random
 * bytes that deflate cannot shrink, and repeated text. stepwise_stream deflates with a fresh 32
 * KiB output buffer on each call, and inflate_all restores a stream with uncompress. Together they
 * let compress_string's output be compared both byte for byte and by round trip. Compression cases
 * clear the log capture first, so error records can be counted exactly. The memory case lowers the
 * address-space limit around a single call and restores it before checking the result.
 */
#include "helpers/string_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "syslog_capture.h"

namespace {

using helpers::string_helper;
using testing_support::captured_log;

// The exact text compress_string is expected to log at LOG_ERR when deflate initialisation fails,
// as it does with level 10 below.
constexpr const char* kInitFailure = "[string_helper]: Произошла ошибка при инициализации zlib";

// Bytes that deflate cannot shrink, so the output runs through many 32 KiB steps.
std::string noise(std::size_t size, std::uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so failures reproduce; & 0xFF keeps the low
  // byte of each 32-bit draw.
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
  return bytes;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  // Reserving the final size once turns a million appends into a single allocation.
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

// The stream as zlib gives it when every deflate call has a fresh 32 KiB buffer.
std::string stepwise_stream(const std::string& input, int level) {
  z_stream stream{};
  // An invalid level makes this fail; the failure is reported through EXPECT rather than ASSERT
  // because the function returns a string.
  EXPECT_EQ(deflateInit(&stream, level), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string result;
  int status = Z_OK;
  // With Z_FINISH, deflate returns Z_OK while it has filled the buffer and still has more to
  // write, and Z_STREAM_END once the trailer is out, so the loop stops at the end of the stream or
  // at any error code.
  while (status == Z_OK) {
    char buffer[32768];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = deflate(&stream, Z_FINISH);
    // Only the part deflate wrote is kept, which is the buffer size minus the room left; a
    // 100-byte tail leaves avail_out at 32668 and appends 100 bytes.
    result.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Any other status means the loop stopped on an error, and the returned stream is incomplete.
  EXPECT_EQ(status, Z_STREAM_END);
  deflateEnd(&stream);
  return result;
}

// The input restored by zlib itself from a complete stream.
std::string inflate_all(const std::string& stream, std::size_t expected_size) {
  // One byte more than expected, so a stream that inflates to too much shows as a longer result or
  // as Z_BUF_ERROR instead of fitting silently.
  std::string restored(expected_size + 1, '\0');
  uLongf restored_size = restored.size();
  const int result = uncompress(reinterpret_cast<Bytef*>(restored.data()), &restored_size,
                                reinterpret_cast<const Bytef*>(stream.data()), stream.size());
  EXPECT_EQ(result, Z_OK);
  // uncompress sets restored_size to the number of bytes it wrote, so trimming to it drops the
  // spare byte.
  restored.resize(restored_size);
  return restored;
}

TEST(StringHelperReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct replace_case {
    const char* label;
    std::string text;
    std::string from;
    std::string to;
    std::string expected;
  };
  // A match is replaced and the search resumes after it, never inside the inserted text: "aaa"
  // with "aa" gives "ba", and "." to ".." doubles each dot only once.
  const std::vector<replace_case> cases = {
      {"line breaks of two lines", "first\nsecond\n", "\n", "chr_10", "firstchr_10secondchr_10"},
      {"overlapping occurrences", "aaa", "aa", "b", "ba"},
      {"replacement containing the pattern", "x.y.", ".", "..", "x..y.."},
      {"replacement equal to a doubled pattern", "aa", "a", "aa", "aaaa"},
      {"removal", "a, b, c", ", ", "", "abc"},
      {"whole text", "abc", "abc", "", ""},
      {"at both ends", "#a#", "#", "[]", "[]a[]"},
      {"no occurrence", "abc", "z", "y", "abc"},
      {"empty pattern", "abc", "", "y", "abc"},
      {"empty text", "", "a", "b", ""},
      {"UTF-8 bytes", "ёжик ёж", "ё", "е", "ежик еж"},
      {"zero bytes", std::string("a\0b\0", 4), std::string(1, '\0'), "0", "a0b0"},
  };
  for (const auto& c : cases) {
    // Puts the case label into any failure message from this iteration.
    SCOPED_TRACE(c.label);
    std::string text = c.text;
    string_helper::replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(StringHelperReplaceAll, StaysLinearOnMegabytesOfJobOutput) {
  // Five megabytes with a million line breaks, each to be widened from one byte to six.
  std::string output = repeated("line\n", 1'000'000);
  const auto started = std::chrono::steady_clock::now();
  string_helper::replace_all(output, "\n", "chr_10");
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(output, repeated("linechr_10", 1'000'000));
  // Editing in place would move the tail a million times: minutes, not milliseconds.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(StringHelperSplitByDelimeter, GivesOnePieceMoreThanOccurrences) {
  struct split_case {
    const char* label;
    std::string text;
    std::string delimiter;
    std::vector<std::string> expected;
  };
  // Delimiters are consumed left to right: in "a:::b" the first two colons split and the third
  // stays in the second piece; an empty delimiter yields the whole text as one piece.
  const std::vector<split_case> cases = {
      {"two pieces", "a,b", ",", {"a", "b"}},
      {"trailing delimiter", "a,b,", ",", {"a", "b", ""}},
      {"leading delimiter", ",a", ",", {"", "a"}},
      {"adjacent delimiters", "a,,b", ",", {"a", "", "b"}},
      {"only delimiters", ",,", ",", {"", "", ""}},
      {"empty text", "", ",", {""}},
      {"no delimiter", "abc", ",", {"abc"}},
      {"several-byte delimiter", "a::b", "::", {"a", "b"}},
      {"several-byte delimiter taken left to right", "a:::b", "::", {"a", ":b"}},
      {"delimiter is the whole text", "::", "::", {"", ""}},
      {"delimiter longer than the text", "a", "abc", {"a"}},
      {"empty delimiter", "a,b", "", {"a,b"}},
      {"line breaks", "NAME=x\nVERSION=1\n", "\n", {"NAME=x", "VERSION=1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(string_helper::split_by_delimeter(c.text, c.delimiter), c.expected);
  }
}

TEST(StringHelperSplit, CutsFixedSizeChunks) {
  struct chunk_case {
    const char* label;
    std::string text;
    int size;
    std::vector<std::string> expected;
  };
  // Each piece holds size bytes except the last, which holds the rest: 10 bytes by 4 give 4, 4 and
  // 2. A size of zero or below yields no pieces at all.
  const std::vector<chunk_case> cases = {
      {"10 bytes by 4", "0123456789", 4, {"0123", "4567", "89"}},
      {"exact multiple", "01234567", 4, {"0123", "4567"}},
      {"exactly one chunk", "0123", 4, {"0123"}},
      {"shorter than a chunk", "01", 4, {"01"}},
      {"single bytes", "abc", 1, {"a", "b", "c"}},
      {"empty text", "", 4, {}},
      {"size 0", "abc", 0, {}},
      {"negative size", "abc", -3, {}},
      {"zero bytes kept", std::string("\0\0\0", 3), 2, {std::string(2, '\0'), std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(string_helper::split(c.text, c.size), c.expected);
  }
}

TEST(Utf8Prefix, CutsBetweenCharactersNeverInsideOne) {
  struct prefix_case {
    const char* label;
    std::string text;
    std::size_t longest;
    std::string expected;
  };
  // In UTF-8 "Ж" takes two bytes and "…" three, so a limit that falls inside a character drops the
  // whole character: "abcЖ" limited to 4 keeps "abc".
  const std::vector<prefix_case> cases = {
      {"short enough", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"cut after a whole two-byte character", "abЖcd", 4, "abЖ"},
      {"cut inside a two-byte character", "abcЖ", 4, "abc"},
      {"cut inside a three-byte character", "a…", 2, "a"},
      {"nothing fits", "Ж", 1, ""},
      {"zero bytes", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(helpers::utf8_prefix(c.text, c.longest), c.expected);
  }
}

TEST(Printable, ReplacesControlCharactersAndKeepsUtf8) {
  // The length of 14 is given explicitly so the embedded zero byte is kept. Each control byte
  // (newline, carriage return, escape, DEL, tab and zero) becomes one '?', while the two bytes of
  // Ж pass unchanged.
  EXPECT_EQ(helpers::printable(std::string("a\nb\r\x1b[2J\x7f\tЖ\0z", 14)), "a?b??[2J??Ж?z");
}

TEST(StringHelperCompress, EmptyInputGivesTheEightByteStream) {
  captured_log().clear();
  std::string out;
  // Empty input still succeeds with 0 and gives a fixed, non-empty eight-byte stream at level 9,
  // without logging anything.
  ASSERT_EQ(string_helper::compress_string("", out, 9), 0);
  EXPECT_EQ(out, std::string("\x78\xda\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_TRUE(captured_log().records().empty());
}

TEST(StringHelperCompress, ProducesTheStandardZlibStreamThatInflatesBack) {
  struct compress_case {
    const char* label;
    std::string input;
    int level;
  };
  const std::string text = repeated("Выполнено: обновление пакетов\n", 200);
  // Level 0 stores data without compressing, so its block layout depends on how much output room
  // each deflate call had; the other levels compress.
  const std::vector<compress_case> cases = {
      {"short text at 9", "hello", 9},
      {"zero bytes at 9", std::string(1000, '\0'), 9},
      {"repetitive text at 9", text, 9},
      {"text stored at 0", text, 0},
      {"text at 1", text, 1},
      {"text at the default level", text, Z_DEFAULT_COMPRESSION},
      {"incompressible bytes at 9", noise(100'000, 1), 9},
      // Stored blocks follow the output steps, so these check the step size too.
      {"incompressible bytes stored at 0", noise(100'000, 2), 0},
      {"a megabyte stored at 0", noise(1'000'000, 3), 0},
      {"exactly three steps stored at 0", noise(3 * 32768, 4), 0},
  };
  // Cleared once before all cases, so the final check proves that none of them logged.
  captured_log().clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    ASSERT_EQ(string_helper::compress_string(c.input, out, c.level), 0);
    // Matching stepwise_stream pins both the level and the 32 KiB output step; inflating proves
    // the stream is valid and complete.
    EXPECT_EQ(out, stepwise_stream(c.input, c.level));
    EXPECT_EQ(inflate_all(out, c.input.size()), c.input);
  }
  EXPECT_TRUE(captured_log().records().empty());
}

TEST(StringHelperCompress, UsesZlibsDefaultWindowMemoryAndStrategy) {
  // With compressed blocks the output steps do not matter: one call of
  // compress2, which uses zlib's defaults, must give the same bytes.
  const std::string input = repeated("Ошибка: пакет не найден\n", 1000) + noise(50'000, 5);
  for (const int level : {1, 6, 9, Z_DEFAULT_COMPRESSION}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string out;
    ASSERT_EQ(string_helper::compress_string(input, out, level), 0);
    // compressBound gives a size compress2 cannot exceed, so one call succeeds; the buffer is then
    // cut to the size it reports.
    std::string expected(compressBound(input.size()), '\0');
    uLongf expected_size = expected.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(expected.data()), &expected_size,
                        reinterpret_cast<const Bytef*>(input.data()), input.size(), level),
              Z_OK);
    expected.resize(expected_size);
    EXPECT_EQ(out, expected);
  }
}

TEST(StringHelperCompress, RoundTripsMegabytesOfJobOutput) {
  // Above the 5000000 bytes from which job output is compressed: text and noise
  // mixed, so that the stream has both stored and compressed blocks.
  const std::string input = repeated("drwxr-xr-x 2 root root 4096 /var/lib/rpm\n", 100'000) + noise(3'000'000, 6);
  std::string out;
  ASSERT_EQ(string_helper::compress_string(input, out, 9), 0);
  // About 4.1 MB of repeated lines shrink enough that the whole stream is smaller than the 7.1 MB
  // input, despite the 3 MB of noise.
  EXPECT_LT(out.size(), input.size());
  EXPECT_EQ(inflate_all(out, input.size()), input);
}

// Job output is compressed as it arrives, in pieces of any size; the stream
// must be byte for byte the one the whole output compressed at once gives.
TEST(StringHelperCompress, StreamFedInPiecesEqualsTheWholeCompressedAtOnce) {
  // Text, noise and zero bytes in one input, so pieces cross the boundaries between compressible
  // and stored data.
  const std::string input = repeated("total 48\ndrwxr-xr-x 2 root root 4096 bin\n", 60'000) + noise(2'000'000, 7) +
                            std::string(300'000, '\0');
  std::string whole;
  ASSERT_EQ(string_helper::compress_string(input, whole, 9), 0);
  // Fixed seed, so the three trials cut the input at different but reproducible places.
  std::mt19937 random(11);
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    helpers::deflater stream(9);
    std::string pieces;
    // The deflater hands each finished part of the stream to this callback; concatenated, the
    // parts must equal the one-call result.
    const auto keep = [&](std::string_view piece) { pieces.append(piece); };
    for (std::size_t at = 0; at < input.size();) {
      // Each piece is 1 to 400000 bytes, cut short at the end: with 10 bytes left and a draw of
      // 300, the piece is 10 bytes.
      const std::size_t size = std::min<std::size_t>(input.size() - at, 1 + random() % 400'000);
      ASSERT_TRUE(stream.feed(std::string_view(input).substr(at, size), keep));
      at += size;
    }
    // Finishing with an empty last piece flushes what deflate still holds and writes the trailer.
    ASSERT_TRUE(stream.finish({}, keep));
    EXPECT_EQ(pieces, whole);
  }
}

TEST(StringHelperCompress, AppendsToWhatTheOutputHeld) {
  // compress_string appends rather than assigns: the first four bytes must survive, and the stream
  // starts after them.
  std::string out = "head";
  ASSERT_EQ(string_helper::compress_string("payload", out, 9), 0);
  ASSERT_EQ(out.substr(0, 4), "head");
  EXPECT_EQ(inflate_all(out.substr(4), 7), "payload");
}

TEST(StringHelperCompress, InvalidLevelFailsAtInitialisation) {
  captured_log().clear();
  std::string out = "untouched";
  // Level 10 is outside zlib's range, so initialisation fails: the result is -1, out keeps its
  // contents and exactly one error is logged.
  EXPECT_EQ(string_helper::compress_string("data", out, 10), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(captured_log().texts(LOG_ERR), std::vector<std::string>{kInitFailure});
  EXPECT_EQ(captured_log().records().size(), 1U);
}

// Address and thread sanitizers reserve terabytes of shadow memory up front.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAZ_SANITIZER_NEEDS_ADDRESS_SPACE 1
#endif

#if !defined(ZAZ_SANITIZER_NEEDS_ADDRESS_SPACE)
// Address space the process maps right now, from /proc/self/statm.
rlim_t mapped_bytes() {
  // The first field of statm is the total program size in pages; it is turned into bytes with the
  // page size.
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

#endif

TEST(StringHelperCompress, OutputThatCannotGrowIsReportedWithZlibsMemoryCode) {
#if defined(ZAZ_SANITIZER_NEEDS_ADDRESS_SPACE)
  GTEST_SKIP() << "the sanitizer needs more address space than any limit leaves";
#else
  captured_log().clear();
  // 128 MiB of one byte, allocated before the limit is lowered, so that only compress_string's own
  // allocations meet the limit.
  const std::string input(128u << 20, 'x');
  std::string out;

  // Room for zlib's own state, not for an output the size of the input.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  // The limit is set relative to what is mapped now, so it already covers the test binary and the
  // input; only 32 MiB more is allowed.
  tight.rlim_cur = mapped_bytes() + (32u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const int result = string_helper::compress_string(input, out, 9);
  // Restored straight after the call and before any EXPECT, so the rest of the run is not left
  // under the tight limit.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  EXPECT_EQ(result, -1);
  // On failure the output stays empty, and the message carries zlib's code -4 with its text.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(captured_log().texts(LOG_ERR),
            std::vector<std::string>{
                "[string_helper]: Произошла ошибка в процессе сжатия строки zlib. Код [-4]. "
                "Сообщение [insufficient memory]"});
#endif
}

}  // namespace
