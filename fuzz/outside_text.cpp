// How text from outside is shown: server answers cut for the log and job
// identifiers in the status line (utf8_prefix), values printed to a terminal
// and to the service manager (printable). The first byte chooses the length.
#include <string>

#include "fuzz_support.h"
#include "helpers/string_helper.h"

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t longest = data[0];
  const std::string_view text = fuzz::text_of(data + 1, size - 1);

  const std::string_view cut = helpers::utf8_prefix(text, longest);
  fuzz::require(cut.data() == text.data() && cut.size() <= longest && cut.size() <= text.size(),
                "the cut is not a start of the text within the length", text, cut);
  if (text.size() <= longest) {
    fuzz::require(cut.size() == text.size(), "text short enough was cut", text, cut);
  } else {
    // Cut before a character: only the bytes of the one character it would split are dropped.
    fuzz::require(cut.empty() || !is_continuation(text[cut.size()]), "cut inside a UTF-8 sequence", text, cut);
    for (std::size_t i = cut.size() + 1; i <= longest; ++i) {
      fuzz::require(is_continuation(text[i]), "cut earlier than the character it would split", text, cut);
    }
  }

  const std::string shown = helpers::printable(std::string(text));
  fuzz::require(shown.size() == text.size(), "printable changed the length", text, shown);
  for (std::size_t i = 0; i < text.size(); ++i) {
    fuzz::require(!is_control(shown[i]), "a control character stayed", text, shown);
    fuzz::require(shown[i] == (is_control(text[i]) ? '?' : text[i]), "a printable byte changed", text, shown);
  }
  return 0;
}
