#pragma once

#include <cstdint>
#include <string>

namespace models {

/// Job output up to this many bytes is sent as text; beyond, compressed and
/// Base64-encoded, in messages of this many characters.
inline constexpr std::int32_t kOutputPartSize = 5000000;

/// "https://" (or "http://") + host + ":" + port + path, for any of the
/// records below. Curl takes the URL as a C string, so it ends at an embedded
/// NUL; a long URL is kept whole, since cutting it would address something else.
template <class Record>
std::string url_of(const Record& record, const std::string& path) {
  std::string url = record.use_https ? "https://" : "http://";
  url += record.host;
  url += ':';
  url += std::to_string(record.port);
  url += path;
  if (const auto nul = url.find('\0'); nul != std::string::npos) url.resize(nul);
  return url;
}

/// The job server, polled for jobs.
struct server_settings {
  std::string host;
  std::uint32_t port = 443;
  bool use_https = true;
  std::string credential;  // Basic-authorization token
  std::int32_t jobs_poll_delay = 600;  // seconds
};

/// The endpoints where job statuses and job output are published.
struct producer_settings {
  std::string host;
  std::uint32_t port = 443;
  bool use_https = true;
  std::string credential;  // Basic-authorization token
  std::int32_t retry_count = 5;  // repeated attempts after a failed send
  std::int32_t retry_delay = 1;  // minutes before a repeated attempt
  std::int32_t output_part_size = 0;  // bytes; set for the output endpoint only
};

/// The management server: registration, binding, activity, inventory, location.
struct vel_server_settings {
  std::string host;
  std::uint32_t port = 443;
  bool use_https = true;
  std::string credential;  // Basic-authorization token
  std::int32_t poll_delay = 1;  // minutes between registration attempts
  std::int32_t ping_delay = 5;
  std::string api_key;
};

}  // namespace models
