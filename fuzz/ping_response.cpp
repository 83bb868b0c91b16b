// The management server's answer to the device activity and uptime reports (models/device_activity_records.h).
#include "models/device_activity_records.h"
#include "one_member_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_one_member_answer(std::string(fuzz::text_of(data, size)), "sendDelay", &models::ping_response::send_delay);
  return 0;
}
