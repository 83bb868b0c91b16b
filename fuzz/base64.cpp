// The Base64 encoder (helpers/base64.h): both alphabets decode back to the
// input, at the length the encoding promises.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "codec.h"
#include "fuzz_support.h"
#include "helpers/base64.h"

namespace {

using helpers::base64_encode;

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
