#include "helpers/fingerprint.h"

#include <functional>

namespace helpers {

// libstdc++ computes std::hash<std::string> as _Hash_bytes(data, size, 0xc70f6907);
// fingerprint files already on devices hold exactly that value.
std::string fingerprint(const std::string& body) { return std::to_string(std::hash<std::string>{}(body)); }

}  // namespace helpers
