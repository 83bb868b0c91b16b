#pragma once

#include <string>

#include "helpers/settings_helper.h"

namespace helpers {

/// How every request checks the server it talks to, from the configuration
/// keys "tls_ca_file" and "tls_pinned_public_key". With neither, nothing is
/// checked: servers with self-signed certificates rely on that.
struct tls_verification {
  /// A PEM file of trusted certificates: the server's chain and host name are
  /// verified against it (and against nothing else). Empty: not verified.
  std::string ca_file{};
  /// libcurl's pinned-key text, "sha256//<Base64>" joined by ";": the server's
  /// public key must be one of them. Empty: no pin.
  std::string pinned_public_key{};
  /// Why the configured verification cannot be applied. When not empty, every
  /// request fails with it before a connection is made: a mistake in these
  /// keys never falls back to talking to an unverified server.
  std::string problem{};

  [[nodiscard]] bool verifies() const { return !ca_file.empty() || !pinned_public_key.empty(); }
  bool operator==(const tls_verification&) const = default;
};

/// The two keys of `conf` judged without reading any file: a key present with
/// an empty value, or a pin outside "sha256//" + the 44 Base64 characters of a
/// SHA-256 digest (several joined by ";"), sets `problem`. Logs nothing.
[[nodiscard]] tls_verification tls_verification_of(const config_map& conf);

/// `verification` with `problem` set when its CA file cannot be read or holds
/// no PEM certificate. Reads the file; logs nothing.
[[nodiscard]] tls_verification with_checked_ca_file(tls_verification verification);

/// What `verification` checks, in words for the log and for a technician:
/// for example "цепочка и имя сервера по файлу /etc/pki/ca.pem; открытый ключ
/// сервера (закреплённых ключей: 2)". Empty when it checks nothing.
[[nodiscard]] std::string describe(const tls_verification& verification);

/// The verification of the configuration file, judged once per process (the
/// CA file is checked at that first call) and unchanged afterwards. A
/// verification line the reader could not take as written (see
/// settings_helper::misread_verification_lines) sets `problem`, naming the
/// line and the key. Any thread; logs nothing.
const tls_verification& configured_tls_verification();

/// Logs, once at start, how servers are verified: LOG_ERR
/// "Проверка сервера настроена с ошибкой: <problem>. Запросы к серверу
/// выполняться не будут"; LOG_WARNING "Сертификат сервера не проверяется: в
/// настройках нет tls_ca_file и tls_pinned_public_key"; or LOG_INFO
/// "Сервер проверяется: <describe()>".
void show_tls_verification();

}  // namespace helpers
