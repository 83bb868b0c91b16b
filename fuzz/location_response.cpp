// The management server's answer to the location query
// (models/location_response.h), and the statistics server derived from its subnet.
#include <string>

#include "fuzz_support.h"
#include "helpers/network_helper.h"
#include "json_oracle.h"
#include "models/json_reader.h"
#include "models/location_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using models::location_response;
  const std::string body(fuzz::text_of(data, size));
  location_response read;
  const auto failure = models::from_json(body, read);
  fuzz::require(!failure || !failure->message.empty(), "a failure without a message");

  if (const auto object = fuzz::strict_object(body)) {
    bool refused = false;
    bool unsure = false;
    // Value is deduced from the pointer to member. That lets expected_member take the string,
    // bool, double or integer branch that the field's type selects.
    const auto member = [&]<class Value>(const char* key, Value location_response::*member_of) {
      Value value{};
      const fuzz::member state = fuzz::expected_member(*object, key, value);
      refused = refused || state == fuzz::member::refused;
      unsure = unsure || state == fuzz::member::unsure;
      // refused and unsure are updated before this return. The agreement check below therefore
      // still sees every member after a failed read.
      if (failure) return;  // a failed read may have stopped half-way
      if (state == fuzz::member::read) fuzz::require(read.*member_of == value, "a member differs", key);
      // A missing or null member must leave the field value-initialized: an empty string, false or
      // 0.
      if (state == fuzz::member::absent) fuzz::require(read.*member_of == Value{}, "an absent member is set", key);
    };
    member("administrativeDistrict", &location_response::administrative_district);
    member("schoolId", &location_response::school_id);
    member("school", &location_response::school);
    member("buildingId", &location_response::building_id);
    member("address", &location_response::address);
    member("latitude", &location_response::latitude);
    member("longitude", &location_response::longitude);
    member("deviceSubnet", &location_response::device_subnet);
    // Unsure means an integer field got a JSON number with a fraction, and how that is handled is
    // the reader's own rule. The check is skipped then, unless some member is refused; in that
    // case the reader must fail whatever it makes of the fraction.
    if (!unsure || refused) {
      fuzz::require(failure.has_value() == refused, "the reader and the strict parser disagree", body);
    }
  }
  if (failure) return 0;

  // What the location service does with the subnet.
  std::string network;
  // A result of 0 means the subnet text parsed and network now holds its network address.
  if (helpers::network_helper::get_network_address(read.device_subnet, network) == 0) {
    std::string server;
    // Any network address the helper produced must accept 20 as its last octet.
    fuzz::require(helpers::network_helper::replace_last_oktet(network, 20, server) == 0,
                  "a network address is no address", network);
  }
  return 0;
}
