// The subnet and address helpers (helpers/network_helper.h) on any text: the
// listed range, the network address and the replaced last octet agree with
// each other and with 64-bit arithmetic on the numbers of the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "helpers/digit_runs.h"
#include "helpers/network_helper.h"

namespace {

using helpers::network_helper;

// The number of a run of digits, or -1 when it does not fit an int.
long long int_value(std::string_view digits) {
  long long value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 2147483647) return -1;
  }
  return value;
}

// The address a dotted quad of get_address() stands for.
std::uint32_t value_of(const std::string& address) {
  const auto runs = helpers::find_digit_runs(address, "...");
  fuzz::require(runs && runs->begin == 0 && runs->end == address.size(), "get_address gave no dotted quad", address);
  std::uint32_t value = 0;
  for (const auto run : runs->runs) {
    const long long octet = int_value(run);
    fuzz::require(octet >= 0 && octet <= 255 && std::to_string(octet) == run, "an octet out of form", address);
    value = value * 256 + static_cast<std::uint32_t>(octet);
  }
  return value;
}

void check_subnet(const std::string& text) {
  // The numbers as the text has them, in 64-bit arithmetic.
  bool parsable = false;
  std::uint32_t network = 0;
  long long prefix = -1;
  if (const auto runs = helpers::find_digit_runs(text, ".../")) {
    std::uint64_t value = 0;
    parsable = true;
    for (std::size_t i = 0; i < 5; ++i) {
      const long long number = int_value(runs->runs[i]);
      if (number < 0) parsable = false;
      if (i < 4) value = (value * 256 + static_cast<std::uint64_t>(number)) & 0xFFFFFFFFU;
    }
    prefix = int_value(runs->runs[4]);
    parsable = parsable && prefix <= 32;
    const int host_bits = parsable ? static_cast<int>((32 - prefix) % 32) : 0;
    network = static_cast<std::uint32_t>(value >> host_bits << host_bits);
  }

  std::string address = "untouched";
  const int address_result = network_helper::get_network_address(text, address);
  fuzz::require(address_result == (parsable ? 0 : -1), "get_network_address refuses or accepts wrongly", text);
  fuzz::require(parsable ? address == network_helper::get_address(network) : address == "untouched",
                "another network address", address, network_helper::get_address(network));

  std::vector<std::string> listed = {"before"};
  const int list_result = network_helper::get_networks(text, listed);
  const bool too_large = parsable && prefix > 0 && prefix < 16;
  fuzz::require(list_result == (parsable && !too_large ? 0 : -1), "get_networks refuses or accepts wrongly", text);
  if (list_result != 0) {
    fuzz::require(listed.size() == 1, "a refused list was touched", text);
    return;
  }
  const std::size_t count = listed.size() - 1;
  fuzz::require(count == (std::size_t{1} << ((32 - prefix) % 32)), "another number of addresses", text);
  fuzz::require(listed[1] == address, "the network address is not the first listed", listed[1], address);
  // Consecutive addresses: spot checks on large lists, all of a small one.
  const std::size_t step = count <= 256 ? 1 : count / 64;
  for (std::size_t i = 0; i < count; i += step) {
    fuzz::require(value_of(listed[1 + i]) == network + i, "addresses not consecutive", listed[1 + i]);
  }
  fuzz::require(value_of(listed.back()) == network + (count - 1), "the last address is not the broadcast", listed.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text_of(data, size));
  check_subnet(text);

  // get_address and replace_last_oktet on a value and an octet from the input.
  if (size >= 8) {
    std::uint32_t value = 0;
    std::int32_t octet = 0;
    std::memcpy(&value, data, sizeof value);
    std::memcpy(&octet, data + 4, sizeof octet);
    const std::string address = network_helper::get_address(value);
    fuzz::require(value_of(address) == value, "get_address does not read back", address);
    std::string replaced;
    fuzz::require(network_helper::replace_last_oktet(address, octet, replaced) == 0, "an address is refused", address);
    const std::string expected = address.substr(0, address.rfind('.') + 1) + std::to_string(octet);
    fuzz::require(replaced == expected, "another replaced octet", replaced, expected);
  }
  return 0;
}
