// The registration answer: the device identifier, bare or as a JSON string,
// checked against std::regex of the identifier pattern.
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "services/registration_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the registration service takes the answer apart.
  std::string candidate(fuzz::text_of(data, size));
  std::erase(candidate, '"');
  const bool valid = services::registration_service::validate_uuid(candidate);
  fuzz::require(!valid || candidate.size() == 36, "an identifier of another length", candidate);

  if (candidate.size() > fuzz::kMaxRegexInput) return 0;
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-5][0-9a-f]{3}-[089ab][0-9a-f]{3}-[0-9a-f]{12}$",
                                  std::regex::ECMAScript | std::regex::icase);
  fuzz::require(valid == std::regex_match(candidate, pattern), "validate_uuid and the pattern disagree", candidate);
  return 0;
}
