#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helpers/tls_verification.h"

namespace helpers {

/// The outcome of one request.
struct http_response {
  /// The response body; for a POST that failed below HTTP, the failure text.
  std::string body;
  /// The HTTP status; 0 when the exchange did not complete (no response, or a
  /// transfer that broke off, stalled or grew beyond the body limit).
  std::int64_t code = 0;
  /// For a GET that failed below HTTP: "Ошибка выполнения запроса: " and the
  /// reason. Otherwise empty.
  std::string message;
};

/// How the failure text of a request that did not complete begins; libcurl's
/// reason follows.
inline constexpr char kRequestFailurePrefix[] = "Ошибка выполнения запроса: ";

/// The largest answers the servers may send. A job poll answer carries one
/// command, which the executor takes up to this size; every other answer is a
/// small JSON document.
inline constexpr std::size_t kJobAnswerLimit = std::size_t{1} << 20;
inline constexpr std::size_t kManagementAnswerLimit = std::size_t{64} << 10;

/// Bounds that keep one request from holding a service loop for ever or
/// exhausting memory. There is no overall time limit, so a large upload on a
/// slow line still goes through.
struct transfer_limits {
  std::chrono::seconds connect_timeout{30};
  /// A transfer slower than `low_speed_bytes` per second for `low_speed_time` is aborted.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{120};
  /// A response body beyond this size is refused: at once when its announced
  /// length is larger, otherwise as soon as it grows beyond. The received part
  /// is dropped, and the buffer never holds more than this.
  std::size_t max_body_bytes = kManagementAnswerLimit;
};

/// How far a connection to a server came (see http_helper::probe).
struct connection_probe {
  bool resolved = false;   ///< the host name gave an address
  std::string address{};   ///< the address connected to; empty when no connection came up
  bool connected = false;  ///< the TCP connection was established
  bool secured = false;    ///< the TLS handshake completed, the server verified as configured
  /// Through a proxy: its answer to the request for a tunnel (200 when it
  /// opened one); 0 without a proxy or an answer.
  long proxy_status = 0;
  /// When not secured: "Ошибка выполнения запроса: " and the reason.
  std::string failure{};
};

/// One blocking HTTPS request per call, with the agent's fixed headers
/// ("X-API-KEY:" + the API key, "Content-Type: application/json", then the
/// caller's header line when not empty; libcurl adds "User-Agent:
/// zaz-aradud-edera/<version>" among its own). The server is verified as the
/// configuration says (configured_tls_verification()): not at all without the
/// TLS keys, and never when they are unusable, since then every request fails
/// with code 0 before connecting. A server that fails verification gets
/// nothing: the request ends in the handshake, a transport failure with code
/// 0. Never throws or logs: callers decide what a status means.
///
/// Connections are kept: an instance keeps its libcurl handle from request to
/// request, and the connections it opened stay open for the next request to
/// the same server, with every option (verification included) set anew for
/// each request. A connection the server or a proxy closed meanwhile is
/// opened again by the request itself. An instance is used by one thread at
/// a time. A copy gets a handle of its own and shares the kept connections
/// with the original, so that a short-lived copy (the publisher of one
/// redelivered result) goes on with the connection of its owner; the shared
/// connections are locked for each use, so copies may run on any threads.
class http_helper {
 public:
  http_helper() : connections_(new_connection_pool()) {}
  /// The job poll passes its larger body limit; tests pass short limits to
  /// see a stalled or oversized transfer aborted.
  explicit http_helper(transfer_limits limits) : limits_(limits), connections_(new_connection_pool()) {}
  /// Tests pass a verification of their own instead of the configured one.
  http_helper(transfer_limits limits, tls_verification verification)
      : limits_(limits), verification_(std::move(verification)), connections_(new_connection_pool()) {}
  /// The limits, the verification and the kept connections are copied; the
  /// handle is not: the copy makes its own on its first request.
  http_helper(const http_helper& other)
      : limits_(other.limits_), verification_(other.verification_), connections_(other.connections_) {}
  http_helper& operator=(const http_helper& other);
  http_helper(http_helper&&) noexcept = default;
  http_helper& operator=(http_helper&& other) noexcept;
  ~http_helper() = default;

  [[nodiscard]] http_response get(const std::string& url, const std::string& header) const;
  [[nodiscard]] http_response post(const std::string& url, const std::string& body, const std::string& header) const;

  /// Resolves the host of `url`, connects and completes the TLS handshake with
  /// the same verification as a request, then closes: no HTTP request is sent.
  /// Bounded by the connect time-out. For a diagnosis of the connection.
  /// `proxy` given: through that proxy (empty: directly), whatever this
  /// process's environment says; nullopt: as a request goes.
  [[nodiscard]] connection_probe probe(const std::string& url,
                                       const std::optional<std::string>& proxy = std::nullopt) const;

  /// Sets up libcurl's process-wide state once; the agent calls it before its
  /// threads start, and every request makes sure it has happened.
  static void global_init();

 private:
  http_response perform(const std::string& url, const std::string* body, const std::string& header) const;
  [[nodiscard]] const tls_verification& verification() const;

  /// libcurl's connection cache, TLS sessions and resolved names, shared by
  /// the copies of one instance.
  struct connection_pool;
  static std::shared_ptr<connection_pool> new_connection_pool();
  /// The easy handle kept between requests, and its error buffer.
  struct kept_handle;
  struct kept_handle_deleter {
    void operator()(kept_handle* handle) const noexcept;
  };

  transfer_limits limits_;
  std::optional<tls_verification> verification_;  // nullopt: the configured one
  // Declared before the handle, which must be cleaned up while the pool lives.
  std::shared_ptr<connection_pool> connections_;
  mutable std::unique_ptr<kept_handle, kept_handle_deleter> handle_;
};

}  // namespace helpers
