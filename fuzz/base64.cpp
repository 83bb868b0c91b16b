// The Base64 encoder (helpers/base64.h): both alphabets decode back to the
// input, at the length the encoding promises; the text written in place, the
// solidus escaped or not, is the same text.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "codec.h"
#include "fuzz_support.h"
#include "helpers/base64.h"

namespace {

using helpers::base64_encode;

// What base64_write() gives, in room of exactly the size it asks for.
std::string written(std::string_view input, bool escape_solidus) {
  std::string text(2 * helpers::base64_size(input.size()), '\0');
  text.resize(static_cast<std::size_t>(helpers::base64_write(input, text.data(), escape_solidus) - text.data()));
  return text;
}

std::string decoded(std::string text) {
  devserver::base64_decoder decoder;
  std::string bytes;
  try {
    decoder.feed(text, bytes);
    decoder.finish();
  } catch (const std::runtime_error& error) {
    fuzz::require(false, "the encoder wrote text the decoder refuses", error.what(), text);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t length = (size + 2) / 3 * 4;

  const std::string standard = base64_encode(input, false);
  fuzz::require(standard.size() == length, "another length than 4 per 3 bytes", standard);
  fuzz::require(decoded(standard) == input, "the standard alphabet does not decode back", standard);

  fuzz::require(written(input, false) == standard, "the text written in place differs", standard);
  std::string in_json = written(input, true);
  for (std::size_t at = 0; (at = in_json.find('\\', at)) != std::string::npos; ++at) {
    fuzz::require(in_json.compare(at, 2, "\\/") == 0, "a reverse solidus before another than a solidus", in_json);
    in_json.erase(at, 1);
  }
  fuzz::require(in_json == standard, "the escaped text is another text", in_json, standard);

  std::string url = base64_encode(input, true);
  fuzz::require(url.size() == length, "another length than 4 per 3 bytes", url);
  fuzz::require(url.find_first_of("+/=") == std::string::npos, "a standard-only character in the URL alphabet", url);
  // The URL alphabet differs in three characters only.
  std::replace(url.begin(), url.end(), '-', '+');
  std::replace(url.begin(), url.end(), '_', '/');
  std::replace(url.begin(), url.end(), '.', '=');
  fuzz::require(url == standard, "the alphabets differ in more than their characters", url, standard);
  return 0;
}
