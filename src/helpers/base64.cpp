#include "helpers/base64.h"

namespace helpers {

// The encoder lives in models/, where the JSON writer uses it too.
std::string base64_encode(std::string_view data, bool url) {
  const std::size_t size = base64_size(data.size());
  std::string text(size + 2, '\0');
  (void)models::base64_write(data, text.data(), url ? models::base64_alphabet::url : models::base64_alphabet::standard);
  text.resize(size);
  return text;
}

}  // namespace helpers
