#include "helpers/fingerprint.h"

#include <cstddef>
#include <cstdint>

namespace helpers {
namespace {

// MurmurHash2, 64-bit variant, as the GNU C++ library computes
// std::hash<std::string> (_Hash_bytes with the seed below). Fingerprint files
// already on devices hold exactly these values, so the hash is written out
// here: another compiler, library or processor must never change them and
// make every device resend its reports.
std::uint64_t murmur_hash_64(const std::string& data) {
  constexpr std::uint64_t kSeed = 0xc70f6907;
  constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  // Little-endian, as on the devices the values were first computed on.
  const auto load = [&](std::size_t from, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = count; i > 0; --i) word = (word << 8) | static_cast<unsigned char>(data[from + i - 1]);
    return word;
  };

  const std::size_t length = data.size();
  const std::size_t aligned = length & ~std::size_t{7};
  std::uint64_t hash = kSeed ^ (length * kMul);
  for (std::size_t at = 0; at < aligned; at += 8) {
    hash ^= shift_mix(load(at, 8) * kMul) * kMul;
    hash *= kMul;
  }
  if (length != aligned) {
    hash ^= load(aligned, length - aligned);
    hash *= kMul;
  }
  hash = shift_mix(hash) * kMul;
  return shift_mix(hash);
}

}  // namespace

std::string fingerprint(const std::string& body) { return std::to_string(murmur_hash_64(body)); }

}  // namespace helpers
