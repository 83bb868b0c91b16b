// The parsing of the package query's output
// (activity_storage_helper::parse_rpm_information) against its eleven lines.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "helpers/activity_storage_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(fuzz::text_of(data, size));
  // These are sentinel values that a refused parse must leave in place; the check compares them
  // through the copy before.
  helpers::rpm_information info;
  info.name = "untouched";
  info.size = -77;
  const helpers::rpm_information before = info;
  const int result = helpers::activity_storage_helper::parse_rpm_information(output, info);

  // A trailing newline adds an empty last piece, so eleven newline-ended lines give twelve pieces
  // and still pass. Pieces past the eleventh are not checked.
  const auto lines = fuzz::pieces(output, '\n');
  bool sized = false;
  long long size_value = 0;
  if (lines.size() >= 11) {
    const std::string size_line(lines[5]);
    char* end = nullptr;
    // strtoll sets errno only when it fails, so errno is cleared first. That way ERANGE can only
    // come from this call.
    errno = 0;
    size_value = std::strtoll(size_line.c_str(), &end, 10);
    // The size counts when at least one digit was taken and nothing overflowed. "12 kB" gives 12,
    // while "kB" and a 20-digit number give no size. Leading white space and a sign are accepted.
    sized = end != size_line.c_str() && errno != ERANGE;
  }
  if (!sized) {
    fuzz::require(result == -1, "an answer without eleven lines and a size is taken", output);
    fuzz::require(info == before, "a refused answer changed the record", output);
    return 0;
  }
  fuzz::require(result == 0, "an answer of eleven lines and a size is refused", output);
  const helpers::rpm_information expected{.name = std::string(lines[0]),
                                          .version = std::string(lines[1]),
                                          .release = std::string(lines[2]),
                                          .arch = std::string(lines[3]),
                                          .install_date = std::string(lines[9]),
                                          .group = std::string(lines[4]),
                                          .size = size_value,
                                          .license = std::string(lines[6]),
                                          .signature = std::string(lines[8]),
                                          .source_rpm = std::string(lines[7]),
                                          .build_date = std::string(lines[10])};
  // Every field must match, sentinels included, so an accepted parse has to overwrite name and
  // size.
  fuzz::require(info == expected, "the record differs from the lines", output);
  return 0;
}
