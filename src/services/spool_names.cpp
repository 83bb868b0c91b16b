// Entry names: the only part of the spool a listing of its directory gives,
// so everything a restart must know before reading a record is in them.
#include "services/spool_names.h"

#include <charconv>

namespace services::spool {
namespace {

// Sequences stay below this, so that the next one always fits 20 digits.
constexpr std::uint64_t kSequenceEnd = 10000000000000000000ULL;
// An encoding longer than this is replaced by an empty string in the name.
constexpr std::size_t kLongestEncodedId = 160;

// Every other byte becomes "%XX". '.' and '%' are never plain, so the separators and escapes in a
// name cannot be confused.
bool plain_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// Only uppercase hex digits, as encoded_job_id writes them, so "%2f" is refused.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encoded_job_id(const std::string& job_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : job_id) {
    if (plain_byte(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High nibble then low nibble: a space (0x20) becomes "%20".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded.size() <= kLongestEncodedId ? encoded : std::string();
}

std::optional<std::string> decoded_job_id(std::string_view encoded) {
  std::string id;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '%') {
      if (!plain_byte(static_cast<unsigned char>(c))) return std::nullopt;
      id += c;
      continue;
    }
    // Two hex digits must follow '%': a trailing "%" or "%A" refuses the whole name.
    if (i + 2 >= encoded.size() || hex_value(encoded[i + 1]) < 0 || hex_value(encoded[i + 2]) < 0) {
      return std::nullopt;
    }
    id += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
    i += 2;
  }
  return id;
}

// A number of at most `digits` decimal digits, nothing else (from_chars would
// also take a sign for a signed number).
template <typename Number>
std::optional<Number> decimal(std::string_view text, std::size_t digits) {
  Number value{};
  // The digit-only check shuts out signs. Twenty digits can still exceed an uint64, which
  // from_chars then reports as an error.
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string entry_name_text(std::uint64_t sequence, std::int64_t born, const std::string& job_id) {
  // Padding to 20 digits makes the name order, and so the index's map, follow the sequence: 42
  // becomes eighteen zeros then "42".
  const std::string digits = std::to_string(sequence);
  return std::string(20 - std::min<std::size_t>(digits.size(), 20), '0') + digits + "." + std::to_string(born) + "." +
         encoded_job_id(job_id);
}

std::optional<entry_name> parse_entry_name(std::string_view name) {
  const auto first = name.find('.');
  const auto sequence = decimal<std::uint64_t>(name.substr(0, first), 20);
  // The largest accepted sequence is kSequenceEnd - 2, so one more still stays below kSequenceEnd.
  if (!sequence || *sequence >= kSequenceEnd - 1) return std::nullopt;
  entry_name parsed{.sequence = *sequence};
  // A name without a dot gives the sequence alone, with no born or job id.
  if (first == std::string_view::npos) return parsed;
  const auto second = name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // At most 18 digits, and never negative.
  parsed.born = decimal<std::int64_t>(name.substr(first + 1, second - first - 1), 18);
  const auto id = decoded_job_id(name.substr(second + 1));
  if (!parsed.born || !id) return std::nullopt;
  parsed.job_id = *id;
  return parsed;
}

std::optional<file_name> parse_file_name(std::string_view file) {
  file_name parsed;
  // ".damaged" is stripped first, so "<entry>.result.damaged" parses as a record file with
  // `damaged` set.
  if (file.ends_with(kDamagedSuffix)) {
    parsed.damaged = true;
    file.remove_suffix(kDamagedSuffix.size());
  }
  // The first suffix that matches decides. If the part before it is not a valid entry name, the
  // file is not one of the spool's.
  for (const std::string_view suffix : {kRecordSuffix, kOutputSuffix, kPartialSuffix, kRecoveringSuffix}) {
    if (!file.ends_with(suffix)) continue;
    const std::string_view entry = file.substr(0, file.size() - suffix.size());
    if (!parse_entry_name(entry)) return std::nullopt;
    parsed.entry = std::string(entry);
    parsed.suffix = suffix;
    return parsed;
  }
  return std::nullopt;
}

}  // namespace services::spool
