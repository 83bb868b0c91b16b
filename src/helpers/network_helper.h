#pragma once

#include <string>
#include <vector>

namespace helpers {

/// IPv4 arithmetic on dotted-quad and CIDR texts. Stateless; any thread.
/// The first dotted quad or "a.b.c.d/p" anywhere in a text counts, each number
/// taken with all its digits; one whose numbers do not fit an int counts as
/// no address (the text is not searched further).
class network_helper {
 public:
  /// The largest subnet get_networks() lists: a /16.
  static constexpr unsigned long kMaxListedAddresses = 65536;

  /// The dotted-quad text of an address whose highest-order byte is the first octet.
  static std::string get_address(unsigned int address);

  /// Sets `out` to the first three octets of the first dotted quad found in
  /// `address`, as written, a point and `octet` in decimal. Returns 0; -1 (with
  /// a LOG_WARNING, `out` untouched) when `address` holds no dotted quad or one
  /// of its numbers does not fit an int.
  [[nodiscard]] static int replace_last_oktet(const std::string& address, int octet, std::string& out);

  /// Appends every address of the first "a.b.c.d/p" found in `subnet`, network
  /// and broadcast address included, in ascending order. Returns 0; -1 (with the
  /// subnet-format LOG_WARNING, `out` untouched) when there is no such text, when
  /// a number does not fit an int, when p is above 32 or when the range would
  /// hold more than kMaxListedAddresses addresses. Octets above 255 spill into
  /// the higher bytes; a prefix of 0 stands for the given address alone.
  [[nodiscard]] static int get_networks(const std::string& subnet, std::vector<std::string>& out);

  /// Sets `out` to the network address (first address) of the first "a.b.c.d/p"
  /// in `subnet`, for any prefix length: nothing is listed. It is the first
  /// address get_networks() lists or would list, for a /0 the given address
  /// itself. Returns 0; -1 with the subnet-format LOG_WARNING (`out` untouched)
  /// where get_networks() would find no subnet or p is above 32.
  [[nodiscard]] static int get_network_address(const std::string& subnet, std::string& out);
};

}  // namespace helpers
