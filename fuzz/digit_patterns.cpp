// The hand-written matchers of digit patterns against std::regex of the
// patterns they stand for (ECMAScript, icase, leftmost match): the dotted
// quad and the subnet (network_helper), the OS version and the install stamp
// (activity_storage_helper), the forwarding server of the syslog-ng settings.
#include <optional>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "helpers/activity_storage_helper.h"
#include "helpers/digit_runs.h"
#include "helpers/network_helper.h"
#include "helpers/syslog_ng_settings.h"

namespace {

// icase affects only the literal letters, those of VERSION and SYSLOG_NG_SERVER.
constexpr auto kFlags = std::regex::ECMAScript | std::regex::icase;

// Group 1 of the leftmost match of `pattern`, or nothing.
std::optional<std::string> first_group(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return match.str(1);
}

void compare_runs(const std::string& text, std::string_view separators, const std::regex& pattern) {
  const std::optional<helpers::digit_runs> runs = helpers::find_digit_runs(text, separators);
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) {
    fuzz::require(!runs.has_value(), "runs found where the pattern finds none", text);
    return;
  }
  fuzz::require(runs.has_value(), "no runs where the pattern finds some", text);
  fuzz::require(runs->begin == static_cast<std::size_t>(match.position(0)), "the runs start elsewhere", text);
  fuzz::require(runs->end - runs->begin == static_cast<std::size_t>(match.length(0)), "the runs end elsewhere", text);
  // Only the runs found are checked against their groups; the number of runs is not compared here.
  for (std::size_t i = 0; i < runs->runs.size(); ++i) {
    fuzz::require(runs->runs[i] == match.str(i + 1), "a run differs from its group", runs->runs[i], match.str(i + 1));
  }
}

// Whether every group of `match` is a number that fits an int.
bool groups_fit_int(const std::smatch& match) {
  // Each group is \d+, so std::stoi fails only with out_of_range, as for 99999999999.
  for (std::size_t i = 1; i < match.size(); ++i) {
    try {
      std::size_t used = 0;
      (void)std::stoi(match.str(i), &used);
    } catch (const std::out_of_range&) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kMaxRegexInput) return 0;
  const std::string text(fuzz::text_of(data, size));

  // When there is no match, os_version_of() must give the empty string.
  static const std::regex version(R"re(VERSION="(\d+)")re", kFlags);
  const std::optional<std::string> expected_version = first_group(text, version);
  const std::string found_version = helpers::activity_storage_helper::os_version_of(text);
  fuzz::require(found_version == expected_version.value_or(""), "another OS version", found_version,
                expected_version.value_or(""));

  static const std::regex stamp(R"((\d+)-(\d+)-(\d+)-(\d+)-(\d+)-(\d+))", kFlags);
  compare_runs(text, "-----", stamp);
  std::smatch stamp_match;
  // The six runs are rebuilt as date and time: "1-2-3-4-5-6" becomes "1-2-3T4:5:6+03:00".
  const std::string expected_stamp =
      std::regex_search(text, stamp_match, stamp)
          ? stamp_match.str(1) + "-" + stamp_match.str(2) + "-" + stamp_match.str(3) + "T" + stamp_match.str(4) +
                ":" + stamp_match.str(5) + ":" + stamp_match.str(6) + "+03:00"
          : "";
  const std::string found_stamp = helpers::activity_storage_helper::install_stamp_of(text);
  fuzz::require(found_stamp == expected_stamp, "another install stamp", found_stamp, expected_stamp);

  static const std::regex address(R"((\d+)\.(\d+)\.(\d+)\.(\d+))", kFlags);
  compare_runs(text, "...", address);
  std::smatch address_match;
  // A quad counts only when every part fits an int; "1.2.3.99999999999" must make
  // replace_last_oktet() return -1.
  const bool has_address = std::regex_search(text, address_match, address) && groups_fit_int(address_match);
  std::string replaced;
  const int result = helpers::network_helper::replace_last_oktet(text, 20, replaced);
  fuzz::require(result == (has_address ? 0 : -1), "replace_last_oktet disagrees with the pattern", text);
  if (has_address) {
    const std::string expected =
        address_match.str(1) + "." + address_match.str(2) + "." + address_match.str(3) + ".20";
    fuzz::require(replaced == expected, "another replaced address", replaced, expected);
  }

  static const std::regex subnet(R"((\d+)\.(\d+)\.(\d+)\.(\d+)\/(\d+))", kFlags);
  // The subnet is checked only through its runs, with "/" separating the prefix length.
  compare_runs(text, ".../", subnet);

  // The whole quad is group 1 here, so only the text is compared, not the single parts.
  static const std::regex server(R"(SYSLOG_NG_SERVER=(\d+\.\d+\.\d+\.\d+))", kFlags);
  const std::optional<std::string> expected_server = first_group(text, server);
  const std::optional<std::string> found_server = helpers::syslog_ng::configured_server(text);
  fuzz::require(found_server == expected_server, "another forwarding server", found_server.value_or("(none)"),
                expected_server.value_or("(none)"));
  return 0;
}
