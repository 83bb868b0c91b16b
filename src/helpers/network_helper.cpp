#include "helpers/network_helper.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <regex>
#include <system_error>

#include "helpers/bounded_search.h"
#include "helpers/log.h"

namespace helpers {
namespace {

const std::regex& address_pattern() {
  static const std::regex pattern(R"((\d+)\.(\d+)\.(\d+)\.(\d+))", std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

const std::regex& subnet_pattern() {
  static const std::regex pattern(R"((\d+)\.(\d+)\.(\d+)\.(\d+)\/(\d+))", std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

struct subnet_text {
  std::uint32_t address;  // as written, octets above 255 folded into the higher bytes
  int prefix;             // 0 to 32
};

std::optional<subnet_text> parse_subnet(const std::string& text) {
  std::smatch match;
  if (!bounded_search(text, subnet_pattern(), match)) return std::nullopt;

  int numbers[5] = {};
  for (std::size_t group = 0; group < 5; ++group) {
    const char* const first = text.data() + match.position(group + 1);
    const char* const last = first + match.length(group + 1);
    const auto [end, error] = std::from_chars(first, last, numbers[group]);
    if (error != std::errc{} || end != last) return std::nullopt;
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
  std::smatch match;
  if (!bounded_search(address, address_pattern(), match)) {
    log(LOG_WARNING, "[network_helper]: Заданный ip адрес не подходит под маску [%s]", address.c_str());
    return -1;
  }
  out = match.str(1) + "." + match.str(2) + "." + match.str(3) + "." + std::to_string(octet);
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
