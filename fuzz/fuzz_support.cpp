/*
 * Helpers shared by the harnesses: require turns a property that does not hold into an abort,
 * printing the offending values to stderr. pieces splits input into views of the caller's text at
 * a separator byte, so those views live only as long as that text. print_value is used only by
 * require.
 */
#include "fuzz_support.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The agent never logs at LOG_EMERG: with this mask syslog() returns at once.
  setlogmask(LOG_MASK(LOG_EMERG));
  return 0;
}

namespace fuzz {
namespace {

void print_value(const char* name, std::string_view value) {
  std::fprintf(stderr, "  %s (%zu bytes): \"", name, value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII is written as it is, except for the quote and the backslash, which are
    // escaped like the other bytes so that a value's bytes never end the quoted text early.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", byte);
    }
  }
  std::fputs("\"\n", stderr);
}

}  // namespace

void require(bool holds, const char* what, std::string_view left, std::string_view right) {
  if (holds) return;
  std::fprintf(stderr, "finding: %s\n", what);
  // With both values empty, as in the one-argument calls, only the message is printed.
  if (!left.empty() || !right.empty()) {
    print_value("got", left);
    print_value("expected", right);
  }
  std::abort();
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> result;
  for (;;) {
    const auto at = text.find(separator);
    // substr(0, npos) takes the rest of the text. So "a,,b" split on ',' gives "a", "" and "b",
    // and empty text gives one empty piece.
    result.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return result;
    text.remove_prefix(at + 1);
  }
}

}  // namespace fuzz
