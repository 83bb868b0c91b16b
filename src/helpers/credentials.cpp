#include <string>

#include "helpers/settings_helper.h"

namespace helpers {
namespace {

// The fragments are kept shifted back by kShift, so neither secret appears in
// the binary as one readable string; caesar() restores them at run time.
constexpr int kShift = 3;

constexpr const char* kBahHead = "mlO^NB";
constexpr int kBahFirstNumber = 57;
constexpr const char* kBahMiddle = "wek";
constexpr int kBahSecondNumber = 3;
constexpr const char* kBahTail = "eGAAe.`IarM4";

constexpr const char* kAkHead = "riruJuET";
constexpr const char* kAkSecond = "knA";
constexpr const char* kAkThird = "-6>3";
// Shifted like the text fragments, so each digit must stay at most 6: a larger
// one would turn into ":" or beyond and break the header it is sent in.
constexpr int kAkNumber = 40;
constexpr const char* kAkTail = "CLJ-q5sOlG_p";

}  // namespace

std::string caesar(std::string text) {
  for (char& c : text) c = static_cast<char>(static_cast<unsigned char>(c) + kShift);
  return text;
}

std::string concat_bah() {
  return caesar(kBahHead) + std::to_string(kBahFirstNumber) + caesar(kBahMiddle) +
         std::to_string(kBahSecondNumber) + caesar(kBahTail);
}

std::string concat_ak() {
  return caesar(kAkHead) + caesar(kAkSecond) + caesar(kAkThird) + caesar(std::to_string(kAkNumber)) +
         caesar(kAkTail);
}

}  // namespace helpers
