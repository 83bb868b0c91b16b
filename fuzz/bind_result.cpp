// The management server's answer to the bind request (models/binding_records.h).
#include "models/binding_records.h"
#include "one_member_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_one_member_answer(std::string(fuzz::text_of(data, size)), "bindResult", &models::bind_result::bind_result);
  return 0;
}
