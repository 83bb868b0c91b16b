/*
 * Tests the static address helpers of network_helper against tables of rows, each giving an input,
 * the expected return code and the expected output. Success is expected to return 0 and refusal
 * -1. A refusal must leave the caller's output exactly as it was and log one LOG_WARNING built
 * from the rejected input, while a success logs no warning. The syslog capture is cleared before
 * each row so that only that call's messages are compared.
 */
#include "helpers/network_helper.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "syslog_capture.h"

namespace {

using helpers::network_helper;
using testing_support::captured_log;

// The warning the subnet helpers must log quotes the whole input text inside the brackets,
// surrounding words included, not only the part that was matched.
std::string subnet_warning(const std::string& subnet) {
  return "[network_helper]: Формат подсети [" + subnet + "] не корректный";
}

// The warning expected from replace_last_oktet, also quoting its whole input text.
std::string mask_warning(const std::string& address) {
  return "[network_helper]: Заданный ip адрес не подходит под маску [" + address + "]";
}

// What a call logs at LOG_WARNING: nothing when it succeeds, else its one warning.
std::vector<std::string> warnings_after(int result, const std::string& warning) {
  return result == 0 ? std::vector<std::string>{} : std::vector<std::string>{warning};
}

// A number far beyond an int, and a run no recursive matcher could take on a
// thread's stack.
const std::string kLongDigitRun(50'000, '1');

TEST(NetworkHelperGetAddress, FormatsTheHighestOrderByteFirst) {
  struct address_case {
    unsigned int value;
    std::string expected;
  };
  const std::vector<address_case> cases = {
      {3232235786U, "192.168.1.10"}, {0U, "0.0.0.0"},         {4294967295U, "255.255.255.255"},
      {16909060U, "1.2.3.4"},        {0x0A000100U, "10.0.1.0"}, {0x80000001U, "128.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(network_helper::get_address(c.value), c.expected);
  }
}

TEST(NetworkHelperReplaceLastOktet, KeepsTheFirstThreeOctetsAsWritten) {
  struct oktet_case {
    const char* label;
    std::string address;
    int octet;
    int result;
    std::string expected;  // the output, "unchanged" where it must be left alone
  };
  // Only the first run of four dot-separated numbers counts, wherever it sits in the text. The new
  // octet is printed as given, even when negative, and the first three octets are copied as
  // written, with leading zeros and values above 255 kept.
  const std::vector<oktet_case> cases = {
      {"plain address", "10.20.30.40", 20, 0, "10.20.30.20"},
      {"address inside other text", "host 10.20.30.40 up", 20, 0, "10.20.30.20"},
      {"negative number", "10.20.30.40", -5, 0, "10.20.30.-5"},
      {"leading zeros kept", "010.020.030.040", 7, 0, "010.020.030.7"},
      {"no range check", "300.1.2.3", 4, 0, "300.1.2.4"},
      {"first of two addresses", "1.2.3.4 then 5.6.7.8", 9, 0, "1.2.3.9"},
      {"five numbers", "1.2.3.4.5", 9, 0, "1.2.3.9"},
      {"three numbers", "10.20.30", 1, -1, "unchanged"},
      {"no numbers", "no address", 1, -1, "unchanged"},
      {"empty text", "", 1, -1, "unchanged"},
      {"doubled point", "1..2.3.4", 1, -1, "unchanged"},
      {"overlong digit run", kLongDigitRun + ".2.3.4", 1, -1, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    // Preset so that a refused call can be seen to leave the output untouched.
    std::string out = "unchanged";
    EXPECT_EQ(network_helper::replace_last_oktet(c.address, c.octet, out), c.result);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(captured_log().texts(LOG_WARNING), warnings_after(c.result, mask_warning(c.address)));
  }
}

TEST(NetworkHelperGetNetworks, ListsTheWholeRangeOrRefusesWithoutTouchingTheList) {
  struct networks_case {
    const char* label;
    std::string subnet;
    int result;
    std::size_t count;              // addresses appended
    std::vector<std::string> head;  // the first ones appended
    std::string last;               // the last one appended
  };
  const std::vector<networks_case> cases = {
      {"/30", "10.0.0.0/30", 0, 4, {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.3"},
      {"/30 from a host address", "10.0.0.77/30", 0, 4, {"10.0.0.76", "10.0.0.77", "10.0.0.78", "10.0.0.79"},
       "10.0.0.79"},
      {"/31 inside other text", "subnet: 10.1.2.3/31 (office)", 0, 2, {"10.1.2.2", "10.1.2.3"}, "10.1.2.3"},
      {"/32", "10.0.0.5/32", 0, 1, {"10.0.0.5"}, "10.0.0.5"},
      {"/0 wraps round to a single address", "10.0.0.5/0", 0, 1, {"10.0.0.5"}, "10.0.0.5"},
      {"/24", "10.1.2.0/24", 0, 256, {"10.1.2.0", "10.1.2.1"}, "10.1.2.255"},
      {"/24 ending at the last address", "255.255.255.0/24", 0, 256, {"255.255.255.0"}, "255.255.255.255"},
      {"/16, the largest listed", "10.7.8.9/16", 0, 65536, {"10.7.0.0", "10.7.0.1"}, "10.7.255.255"},
      {"octet above 255 folded", "1.2.3.256/32", 0, 1, {"1.2.4.0"}, "1.2.4.0"},
      {"largest int octet folded", "2147483647.0.0.0/32", 0, 1, {"255.0.0.0"}, "255.0.0.0"},
      {"prefix with leading zeros", "10.0.0.1/0032", 0, 1, {"10.0.0.1"}, "10.0.0.1"},
      {"/15, too many addresses", "10.0.0.0/15", -1, 0, {}, ""},
      {"/1, too many addresses", "10.0.0.0/1", -1, 0, {}, ""},
      {"prefix 33", "10.0.0.0/33", -1, 0, {}, ""},
      {"prefix too long for an int", "10.0.0.0/99999999999", -1, 0, {}, ""},
      {"octet too long for an int", "2147483648.0.0.0/32", -1, 0, {}, ""},
      {"overlong digit run", "10.0.0." + kLongDigitRun + "/32", -1, 0, {}, ""},
      {"no prefix", "10.0.0.0", -1, 0, {}, ""},
      {"empty text", "", -1, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    // One entry is there beforehand, so the test shows that addresses are appended after it and
    // that a refusal appends nothing.
    std::vector<std::string> out = {"listed before"};
    EXPECT_EQ(network_helper::get_networks(c.subnet, out), c.result);

    // An ASSERT, so a wrong size ends the test before the slice below could run past the end of
    // the list.
    ASSERT_EQ(out.size(), 1 + c.count);
    EXPECT_EQ(out.front(), "listed before");
    // Only as many leading addresses as the row lists are compared, so large ranges need not be
    // spelled out; the last one is checked separately.
    const std::vector<std::string> head(out.begin() + 1, out.begin() + 1 + static_cast<long>(c.head.size()));
    EXPECT_EQ(head, c.head);
    if (c.count > 0) {
      EXPECT_EQ(out.back(), c.last);
    }

    EXPECT_EQ(captured_log().texts(LOG_WARNING), warnings_after(c.result, subnet_warning(c.subnet)));
  }
}

TEST(NetworkHelperGetNetworkAddress, ClearsTheHostBitsForAnyPrefix) {
  struct network_case {
    const char* label;
    std::string subnet;
    int result;
    std::string expected;  // "unchanged" where the output must be left alone
  };
  const std::vector<network_case> cases = {
      {"/8", "10.1.2.3/8", 0, "10.0.0.0"},
      {"/24", "10.1.2.3/24", 0, "10.1.2.0"},
      {"/25 upper half", "10.1.2.200/25", 0, "10.1.2.128"},
      {"/32", "10.1.2.3/32", 0, "10.1.2.3"},
      {"/1", "192.1.2.3/1", 0, "128.0.0.0"},
      {"/0 like get_networks", "10.1.2.3/0", 0, "10.1.2.3"},
      {"inside other text", "net 172.16.5.4/12 lan", 0, "172.16.0.0"},
      {"prefix 33", "10.1.2.3/33", -1, "unchanged"},
      {"octet too long for an int", "99999999999.1.2.3/8", -1, "unchanged"},
      {"overlong digit run", kLongDigitRun + ".1.2.3/8", -1, "unchanged"},
      {"no prefix", "10.1.2.3", -1, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    captured_log().clear();
    std::string out = "unchanged";
    EXPECT_EQ(network_helper::get_network_address(c.subnet, out), c.result);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(captured_log().texts(LOG_WARNING), warnings_after(c.result, subnet_warning(c.subnet)));
  }
}

}  // namespace
