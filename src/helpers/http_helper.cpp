#include "helpers/http_helper.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "helpers/agent_version.h"
#include "helpers/settings_helper.h"

namespace helpers {
namespace {

struct easy_handle_deleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using easy_handle = std::unique_ptr<CURL, easy_handle_deleter>;

struct header_list_deleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using header_list = std::unique_ptr<curl_slist, header_list_deleter>;

// Where the body of a response goes, and how much of it may come.
struct body_sink {
  std::string* body;
  std::size_t limit;
  bool exceeded = false;
};

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<body_sink*>(target);
  std::string& body = *sink->body;
  const std::size_t bytes = size * count;
  if (bytes > sink->limit - body.size()) {
    sink->exceeded = true;
    return 0;  // fewer bytes than offered: libcurl aborts the transfer
  }
  // Grown by doubling as usual, but never beyond the limit: a body near the
  // limit must not cost twice the limit.
  if (body.size() + bytes > body.capacity()) {
    body.reserve(std::min(sink->limit, std::max(body.size() + bytes, 2 * body.capacity())));
  }
  body.append(data, bytes);
  return bytes;
}

// Sockets are opened close-on-exec so that commands run meanwhile by other
// threads do not inherit connections.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What a probe learns from its sockets as libcurl closes them: whether one of
// them had a peer, and which. libcurl keeps neither for a connection whose
// handshake failed.
struct socket_watch {
  bool connected = false;
  std::string address;
};

int close_watched_socket(void* target, curl_socket_t socket) {
  auto* watch = static_cast<socket_watch*>(target);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = peer.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    watch->connected = true;
    if (::inet_ntop(peer.ss_family, raw, text, sizeof text) != nullptr) watch->address = text;
  }
  return ::close(socket);
}

const std::string& user_agent() {
  static const std::string text = std::string(kAgentName) + "/" + kAgentVersion;
  return text;
}

// Without the TLS keys nothing is checked (servers with self-signed
// certificates rely on that). A CA file replaces every other trust anchor,
// the system's included, and brings the host-name check with it; a pin is
// checked with or without it.
void set_verification(CURL* handle, const tls_verification& verification) {
  if (verification.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, verification.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYSTATUS, 0L);
  if (!verification.pinned_public_key.empty()) {
    curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, verification.pinned_public_key.c_str());
  }
}

// The options a request and a probe share: where to, how the server is
// verified, how sockets are opened, how long connecting may take.
void set_connection(CURL* handle, const std::string& url, const tls_verification& verification,
                    const transfer_limits& limits, char* error_buffer) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  set_verification(handle, verification);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // Threads must not use signals for time-outs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
}

std::string failure_text(CURLcode result, const char* error_buffer) {
  std::string reason = curl_easy_strerror(result);
  if (error_buffer[0] != '\0') reason += std::string(" (") + error_buffer + ")";
  return kRequestFailurePrefix + reason;
}

std::string unusable_verification(const tls_verification& verification) {
  return std::string(kRequestFailurePrefix) + "проверка сервера настроена с ошибкой: " + verification.problem;
}

bool append_header(header_list& list, const std::string& line) {
  curl_slist* extended = curl_slist_append(list.get(), line.c_str());
  if (extended == nullptr) return false;
  (void)list.release();
  list.reset(extended);
  return true;
}

}  // namespace

struct http_helper::connection_pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  connection_pool() = default;
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;
  // Runs once the handles of every copy are gone; closes the kept connections.
  ~connection_pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    static_cast<connection_pool*>(pool)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* pool) {
    static_cast<connection_pool*>(pool)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

struct http_helper::kept_handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

void http_helper::kept_handle_deleter::operator()(kept_handle* handle) const noexcept {
  if (handle->curl != nullptr) curl_easy_cleanup(handle->curl);
  delete handle;
}

std::shared_ptr<http_helper::connection_pool> http_helper::new_connection_pool() {
  global_init();
  auto pool = std::make_shared<connection_pool>();
  pool->share = curl_share_init();
  // Without a share each handle still keeps its own connections.
  if (pool->share != nullptr) {
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &connection_pool::lock);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &connection_pool::unlock);
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return pool;
}

http_helper& http_helper::operator=(const http_helper& other) {
  if (this != &other) {
    handle_.reset();  // before the pool it belongs to may go
    limits_ = other.limits_;
    verification_ = other.verification_;
    connections_ = other.connections_;
  }
  return *this;
}

http_helper& http_helper::operator=(http_helper&& other) noexcept {
  if (this != &other) {
    handle_.reset();
    limits_ = other.limits_;
    verification_ = std::move(other.verification_);
    connections_ = std::move(other.connections_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void http_helper::global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

http_response http_helper::get(const std::string& url, const std::string& header) const {
  return perform(url, nullptr, header);
}

http_response http_helper::post(const std::string& url, const std::string& body, const std::string& header) const {
  return perform(url, &body, header);
}

const tls_verification& http_helper::verification() const {
  return verification_ ? *verification_ : configured_tls_verification();
}

http_response http_helper::perform(const std::string& url, const std::string* body, const std::string& header) const {
  global_init();
  // Why a request did not complete: a POST's caller reads it in the body, a
  // GET's in the message.
  const auto failed = [body](std::string why) {
    http_response response;
    (body != nullptr ? response.body : response.message) = std::move(why);
    return response;
  };
  const tls_verification& verification = this->verification();
  if (!verification.problem.empty()) return failed(unusable_verification(verification));
  if (!handle_) {
    std::unique_ptr<kept_handle, kept_handle_deleter> fresh(new kept_handle);
    fresh->curl = curl_easy_init();
    if (fresh->curl == nullptr) return {};
    if (connections_ && connections_->share != nullptr) curl_easy_setopt(fresh->curl, CURLOPT_SHARE, connections_->share);
    handle_ = std::move(fresh);
  }
  CURL* handle = handle_->curl;
  // Every option is set for this request alone: the handle forgets them all
  // (not its connections) when it ends, so nothing carries over to the next
  // one and no option points at this request's buffers any more.
  const std::unique_ptr<CURL, void (*)(CURL*)> forget(handle, curl_easy_reset);

  header_list headers;
  const std::string api_key = settings_helper::get_vel_settings().api_key;
  // "Expect:" sends nothing: it keeps libcurl from announcing a large body and
  // waiting up to a second for the server's consent before every part.
  if (!append_header(headers, "X-API-KEY:" + api_key) || !append_header(headers, "Content-Type: application/json") ||
      (!header.empty() && !append_header(headers, header)) || (body != nullptr && !append_header(headers, "Expect:"))) {
    return failed(std::string(kRequestFailurePrefix) + "out of memory");
  }

  std::string received;
  body_sink sink{&received, limits_.max_body_bytes};
  char* error_buffer = handle_->error;
  error_buffer[0] = '\0';
  set_connection(handle, url, verification, limits_, error_buffer);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  // An announced length beyond the limit is refused before the body is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body_bytes));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);

  const CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  if (result == CURLE_OK) return {.body = std::move(received), .code = status, .message = {}};
  // An exchange that did not complete is never reported with the status of
  // its headers, and what arrived of its body is dropped: a cut-off 200 is
  // not a success.
  std::string().swap(received);
  return failed(sink.exceeded || result == CURLE_FILESIZE_EXCEEDED
                    ? kRequestFailurePrefix + ("response body exceeds " + std::to_string(limits_.max_body_bytes) + " bytes")
                    : failure_text(result, error_buffer));
}

connection_probe http_helper::probe(const std::string& url, const std::optional<std::string>& proxy) const {
  global_init();
  connection_probe probe;
  const tls_verification& verification = this->verification();
  if (!verification.problem.empty()) {
    probe.failure = unusable_verification(verification);
    return probe;
  }
  easy_handle curl(curl_easy_init());
  if (!curl) {
    probe.failure = std::string(kRequestFailurePrefix) + "out of memory";
    return probe;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  socket_watch watch;
  CURL* handle = curl.get();
  set_connection(handle, url, verification, limits_, error_buffer);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_watched_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &watch);
  // Connect and shake hands, then stop: nothing goes to the server's HTTP layer.
  curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
  if (proxy) {
    // An explicit proxy, even an empty one, replaces the environment's; the
    // caller has already decided about the hosts it does not serve.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  }
  const CURLcode result = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &probe.proxy_status);
  curl.reset();  // closes the connection: the watch has seen every socket now

  probe.secured = result == CURLE_OK;
  probe.connected = probe.secured || watch.connected;
  probe.resolved = probe.connected || (result != CURLE_COULDNT_RESOLVE_HOST && result != CURLE_URL_MALFORMAT);
  probe.address = watch.address;
  // libcurl's own message names the host and the stage; the generic text of
  // its code only when it gave none.
  if (!probe.secured) {
    probe.failure = kRequestFailurePrefix + std::string(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result));
  }
  return probe;
}

}  // namespace helpers
