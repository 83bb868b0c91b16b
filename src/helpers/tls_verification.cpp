#include "helpers/tls_verification.h"

#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "helpers/ascii.h"
#include "helpers/error_text.h"
#include "helpers/log.h"
#include "helpers/unique_fd.h"

namespace helpers {
namespace {

constexpr const char* kCaFileKey = "tls_ca_file";
constexpr const char* kPinKey = "tls_pinned_public_key";
constexpr std::string_view kPinPrefix = "sha256//";
// Base64 of the 32 bytes of a SHA-256 digest: 43 characters and one "=".
constexpr std::size_t kDigestBase64Length = 44;
constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";

bool is_base64_character(char c) { return is_letter(c) || is_digit(c) || c == '+' || c == '/'; }

bool is_sha256_pin(std::string_view pin) {
  if (!pin.starts_with(kPinPrefix)) return false;
  const std::string_view digest = pin.substr(kPinPrefix.size());
  if (digest.size() != kDigestBase64Length || digest.back() != '=') return false;
  for (std::size_t i = 0; i + 1 < digest.size(); ++i) {
    if (!is_base64_character(digest[i])) return false;
  }
  return true;
}

// The number of pins in `text`, or 0 when any of them is malformed.
std::size_t count_pins(std::string_view text) {
  std::size_t pins = 0;
  for (;;) {
    const auto separator = text.find(';');
    if (!is_sha256_pin(text.substr(0, separator))) return 0;
    ++pins;
    if (separator == std::string_view::npos) return pins;
    text.remove_prefix(separator + 1);
  }
}

// Empty when `path` is a readable file with at least one PEM certificate;
// otherwise why not. Reads in blocks, so a large bundle costs no memory.
std::string ca_file_problem(const std::string& path) {
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return "файл tls_ca_file '" + path + "' не читается: " + error_text(errno);
  std::string window;
  char block[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return "файл tls_ca_file '" + path + "' не читается: " + error_text(errno);
    }
    if (got == 0) break;
    // The marker may straddle two blocks: keep the tail of the previous one.
    window.append(block, static_cast<std::size_t>(got));
    if (window.find(kPemCertificate) != std::string::npos) return {};
    window.erase(0, window.size() - std::min(window.size(), kPemCertificate.size() - 1));
  }
  return "в файле tls_ca_file '" + path + "' нет сертификата в формате PEM";
}

}  // namespace

tls_verification tls_verification_of(const config_map& conf) {
  tls_verification result;
  if (const auto found = conf.find(kCaFileKey); found != conf.end()) {
    result.ca_file = found->second;
    if (result.ca_file.empty()) result.problem = "значение tls_ca_file пусто";
  }
  if (const auto found = conf.find(kPinKey); found != conf.end()) {
    result.pinned_public_key = found->second;
    if (result.problem.empty() && count_pins(result.pinned_public_key) == 0) {
      result.problem = "значение tls_pinned_public_key '" + result.pinned_public_key +
                       "' не в виде sha256//<Base64 SHA-256 открытого ключа>, несколько через ';'";
    }
  }
  return result;
}

tls_verification with_checked_ca_file(tls_verification verification) {
  if (verification.problem.empty() && !verification.ca_file.empty()) {
    verification.problem = ca_file_problem(verification.ca_file);
  }
  return verification;
}

std::string describe(const tls_verification& verification) {
  std::string text;
  if (!verification.ca_file.empty()) text = "цепочка и имя сервера по файлу " + verification.ca_file;
  if (!verification.pinned_public_key.empty()) {
    if (!text.empty()) text += "; ";
    text += "открытый ключ сервера (закреплённых ключей: " +
            std::to_string(count_pins(verification.pinned_public_key)) + ")";
  }
  return text;
}

const tls_verification& configured_tls_verification() {
  // Judged once, like the configuration it comes from: every request after a
  // failed check fails the same way.
  static const tls_verification configured = [] {
    tls_verification judged = with_checked_ca_file(tls_verification_of(settings_helper::get_conf()));
    // A verification line the reader did not take as written outweighs what
    // the keys it did take say: the administrator meant to verify.
    const std::vector<std::string>& misread = settings_helper::misread_verification_lines();
    if (!misread.empty()) {
      judged.problem.clear();
      for (const std::string& line : misread) {
        if (!judged.problem.empty()) judged.problem += "; ";
        judged.problem += "файл настроек, " + line;
      }
    }
    return judged;
  }();
  return configured;
}

void show_tls_verification() {
  const tls_verification& verification = configured_tls_verification();
  if (!verification.problem.empty()) {
    log(LOG_ERR, "Проверка сервера настроена с ошибкой: %s. Запросы к серверу выполняться не будут",
        verification.problem.c_str());
  } else if (!verification.verifies()) {
    log(LOG_WARNING, "%s", "Сертификат сервера не проверяется: в настройках нет tls_ca_file и tls_pinned_public_key");
  } else {
    log(LOG_INFO, "Сервер проверяется: %s", describe(verification).c_str());
  }
}

}  // namespace helpers
