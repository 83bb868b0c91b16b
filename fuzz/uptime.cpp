// The parsing of /proc/uptime output (activity_storage_helper::parse_uptime)
// against strtod on the first of exactly two fields.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "helpers/activity_storage_helper.h"

namespace {

// The reference answer: exactly two pieces split at single spaces, else 0. The first piece goes
// through strtod, and the result is 0 when it consumes nothing or sets ERANGE. "12.5 30.1\n" gives
// 12.5, and "1e999 0" gives 0.
double model_of(std::string_view output) {
  const auto fields = fuzz::pieces(output, ' ');
  if (fields.size() != 2) return 0;
  const std::string first(fields[0]);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || errno == ERANGE) return 0;
  return value;
}

// NaN never equals itself, so two NaNs count as agreeing: "nan 1" yields NaN on both sides.
bool same(double left, double right) { return left == right || (std::isnan(left) && std::isnan(right)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(fuzz::text_of(data, size));
  const double uptime = helpers::activity_storage_helper::parse_uptime(output);
  fuzz::require(same(uptime, model_of(output)), "another uptime than strtod's", output);
  return 0;
}
