// The management server's answer to the binding check (models/binding_records.h).
#include "models/binding_records.h"
#include "one_member_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_one_member_answer(std::string(fuzz::text_of(data, size)), "binding", &models::device_binding_result::binding);
  return 0;
}
