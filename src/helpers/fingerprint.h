#pragma once

#include <string>

namespace helpers {

/// The change fingerprint of a report body: the decimal digits of the 64-bit
/// string hash of the GNU C++ library (MurmurHash2 64-bit variant, seed
/// 0xc70f6907). The value must stay stable across releases of the agent,
/// because fingerprints written by one release are compared by the next.
/// Cannot fail; any thread.
std::string fingerprint(const std::string& body);

}  // namespace helpers
