#include "helpers/network_helper.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include "helpers/digit_runs.h"
#include "helpers/log.h"

namespace helpers {
namespace {

// The patterns (\d+)\.(\d+)\.(\d+)\.(\d+) and (\d+)\.(\d+)\.(\d+)\.(\d+)\/(\d+),
// searched by hand (see digit_runs.h).
constexpr std::string_view kAddressSeparators = "...";
constexpr std::string_view kSubnetSeparators = ".../";

// The number a run of digits stands for; nothing when it does not fit an int.
std::optional<int> int_of(std::string_view digits) {
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

struct subnet_text {
  std::uint32_t address;  // as written, octets above 255 folded into the higher bytes
  int prefix;             // 0 to 32
};

// The leftmost a.b.c.d/p; nothing when there is none, when one of its numbers
// does not fit an int (the search does not go on past it) or p is above 32.
std::optional<subnet_text> parse_subnet(std::string_view text) {
  const std::optional<digit_runs> found = find_digit_runs(text, kSubnetSeparators);
  if (!found) return std::nullopt;
  std::array<int, 5> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::optional<int> number = int_of(found->runs[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  if (numbers[4] > 32) return std::nullopt;
  std::uint32_t address = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) address = address * 256U + static_cast<std::uint32_t>(numbers[octet]);
  return subnet_text{address, numbers[4]};
}

/// How many low bits of the address the prefix leaves to the hosts. A prefix of
/// 0 wraps round to 0 bits, so "a.b.c.d/0" stands for that single address.
int host_bits(int prefix) { return (32 - prefix) % 32; }

void warn_bad_subnet(const std::string& subnet) {
  log(LOG_WARNING, "[network_helper]: Формат подсети [%s] не корректный", subnet.c_str());
}

}  // namespace

std::string network_helper::get_address(unsigned int address) {
  char text[sizeof "255.255.255.255"];
  char* end = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, (address >> shift) & 0xFFU).ptr;
  }
  return std::string(text, end);
}

int network_helper::replace_last_oktet(const std::string& address, int octet, std::string& out) {
  const std::optional<digit_runs> found = find_digit_runs(address, kAddressSeparators);
  const auto fits = [](std::string_view run) { return int_of(run).has_value(); };
  if (!found || !std::all_of(found->runs.begin(), found->runs.end(), fits)) {
    log(LOG_WARNING, "[network_helper]: Заданный ip адрес не подходит под маску [%s]", address.c_str());
    return -1;
  }
  // The first three numbers are copied as written, leading zeros and all.
  const auto& runs = found->runs;
  out.assign(runs[0]).append(".").append(runs[1]).append(".").append(runs[2]).append(".").append(std::to_string(octet));
  return 0;
}

int network_helper::get_networks(const std::string& subnet, std::vector<std::string>& out) {
  const std::optional<subnet_text> parsed = parse_subnet(subnet);
  if (!parsed) {
    warn_bad_subnet(subnet);
    return -1;
  }
  const int bits = host_bits(parsed->prefix);
  const std::uint64_t count = std::uint64_t{1} << bits;
  if (count > kMaxListedAddresses) {
    warn_bad_subnet(subnet);
    return -1;
  }

  const std::uint32_t first = (parsed->address >> bits) << bits;
  const std::size_t listed_before = out.size();
  try {
    out.reserve(listed_before + count);
    // 64-bit counting, so that a range ending at 255.255.255.255 stops there.
    for (std::uint64_t offset = 0; offset < count; ++offset) {
      out.push_back(get_address(static_cast<std::uint32_t>(first + offset)));
    }
  } catch (const std::exception&) {
    out.resize(listed_before);
    return -1;
  }
  return 0;
}

int network_helper::get_network_address(const std::string& subnet, std::string& out) {
  const std::optional<subnet_text> parsed = parse_subnet(subnet);
  if (!parsed) {
    warn_bad_subnet(subnet);
    return -1;
  }
  const int bits = host_bits(parsed->prefix);
  out = get_address((parsed->address >> bits) << bits);
  return 0;
}

}  // namespace helpers
