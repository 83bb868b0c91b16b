#pragma once

// Shared by the libFuzzer harnesses: each harness is one source file that
// defines LLVMFuzzerTestOneInput and links fuzz_support.cpp, whose
// LLVMFuzzerInitialize silences the agent's syslog messages (they would flood
// the log of the machine that fuzzes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

/// The input as bytes of text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Ends the run as a finding when `holds` is false: prints `what` and the
/// values given, then aborts, so that libFuzzer keeps the input.
void require(bool holds, const char* what, std::string_view left = {}, std::string_view right = {});

/// The pieces of `text` between the bytes `separator`: one more than there are separators.
std::vector<std::string_view> pieces(std::string_view text, char separator);

/// Inputs of the differential harnesses stay this short: std::regex, the
/// oracle, recurses once per character and must not exhaust the stack.
inline constexpr std::size_t kMaxRegexInput = 64;

}  // namespace fuzz
