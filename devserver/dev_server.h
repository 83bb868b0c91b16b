#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The development server: one HTTPS server that plays both the job server and
// the management server for tests, demos and the benchmark. It records every
// request, answers from scripts where a test asked for it and otherwise like
// the real servers would.
namespace devserver {

/// One request as it arrived.
struct request {
  std::string method;
  std::string path;   ///< as sent, up to "?", not percent-decoded
  std::string query;  ///< after "?"; empty without one
  std::vector<std::pair<std::string, std::string>> headers;  ///< as sent, ordered by name
  std::string body;                                          ///< the exact bytes
  std::string remote_address;  ///< the client's address: a proxy's, when one carried the request
  std::chrono::system_clock::time_point arrived;
  /// When its answer was chosen, the whole body read: the answer leaves now.
  std::chrono::system_clock::time_point answered;
  /// The client's port: requests that came over one connection share it.
  int remote_port = 0;
  /// The status of the answer; 0 for one scripted to hang or to be cut off.
  int status = 0;

  /// The value of the first header called `name` (any letter case), or "".
  std::string header(std::string_view name) const;
};
using request_ptr = std::shared_ptr<const request>;

/// One scripted answer. Designated initialisers read well, and every member
/// has an initialiser so that any may be left out: `{.status = 500}`,
/// `{.hang = true}`, `{.body = "x", .body_size = 1 << 30}`.
struct response {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  ///< wait before answering (cut short by stop())
  bool hang = false;                   ///< never answer; the connection is dropped at stop()
  bool truncate = false;  ///< announce the whole length, send half of it, drop the connection
  /// When not 0: stream a body of this many bytes, `body` repeated (or "x"
  /// when `body` is empty), without building it in memory.
  std::size_t body_size = 0;
  /// Send the body in chunks without announcing its length (with `truncate`:
  /// half of it, then drop the connection).
  bool chunked = false;
  /// Answer as the server does without a script (the job queue, the
  /// management defaults); the other members are then ignored.
  bool builtin = false;
};

/// The development server. Paths given to answer(), requests() and
/// wait_for_requests() are patterns:
///   - "/a/b"  matches exactly that path;
///   - "*" as a whole segment matches any one non-empty segment: "/vel/api/devices/*/bind";
///   - a trailing "/" matches everything below it: "/vel/storage/api/jobs/".
/// When several scripts match a request, an exact path beats a pattern with
/// "*", which beats a trailing "/"; between two of a kind the longer pattern
/// wins, then the one given first. A request that no script matches gets the
/// built-in answer, and one that nothing knows gets 404.
///
/// Built-in answers:
///   GET  /vel/storage/api/jobs/<device>         200 {"JobId","Body"} with the next queued
///                                               job (the device's own queue first), else 404
///   POST /vel/statuses/publish, /vel/outputs/publish    200
///   POST <register path>                        200 with the device UUID in quotes
///   GET  /vel/api/devices/<id>/check-device-binding     200 {"binding":false}
///   POST /vel/api/devices/<id>/bind             200 {"bindResult":true}
///   POST /lum/monitoring/api/device-activity[/uptime]   200 {"sendDelay":N}
///   POST /vel/api/devices/<id>/device-details   200
///   GET  /vel/location                          200 with a location in 10.12.34.0/24
///
/// All members are thread-safe. Callbacks run on the server's threads and must
/// not call stop().
class dev_server {
 public:
  dev_server();
  ~dev_server();  ///< stops the server
  dev_server(const dev_server&) = delete;
  dev_server& operator=(const dev_server&) = delete;

  /// Starts listening on `address`:`port` (0 picks a free port) and returns
  /// once connections are accepted. On failure returns false and last_error()
  /// tells why. Starting a running server fails.
  bool start(const std::string& cert_path, const std::string& key_path, int port = 443,
             const std::string& address = "127.0.0.1");
  /// Releases hanging and delayed answers (dropping their connections) and
  /// returns once the server has stopped. Does nothing when not running.
  void stop();
  bool running() const;
  int port() const;
  std::string last_error() const;

  /// Scripts the answers to `method` requests matching `path`: one entry per
  /// request, the last repeating ({{.status = 500}, {}} = "500, then 200").
  /// Replaces an earlier script for the same method and pattern and starts it
  /// over; an empty sequence removes it.
  void answer(std::string method, std::string path, std::vector<response> sequence);

  /// Queues a job for the job server; an empty `device_id` serves any device.
  void queue_job(std::string job_id, std::string body, std::string device_id = {});
  /// The path of the registration request (default "/vel/api/devices/register").
  void set_register_path(std::string path);
  /// The identifier the registration returns.
  void set_device_uuid(std::string uuid);
  /// The "sendDelay" of the device activity answers, in minutes (default 1).
  void set_send_delay(int minutes);
  /// Called after each request is recorded, before it is answered.
  void on_request(std::function<void(const request&)> callback);

  std::vector<request_ptr> requests() const;
  std::vector<request_ptr> requests(std::string_view method, std::string_view path) const;
  /// Waits until at least `count` requests match; false when `timeout` passes first.
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  /// Forgets the recorded requests (scripts and queued jobs stay).
  void clear();

  // What the agent published, from the messages the server accepted (answered
  // 200 in full), in arrival order; a message answered otherwise was not taken
  // and is expected again.

  /// The "Status" values published for the job.
  std::vector<std::string> statuses(std::string_view job_id) const;
  /// The first complete console output of the job: the "Output" of a plain
  /// message as sent; for a compressed one, or a run of parts up to "LastPart",
  /// the inflated bytes. nullopt until complete. Throws std::runtime_error when
  /// the Base64 text or the zlib stream of a complete output is corrupt.
  std::optional<std::string> console_output(std::string_view job_id) const;
  /// console_output() with the "chr_10" and "chr_13" of a plain message turned
  /// back into line feeds and carriage returns.
  std::optional<std::string> console_text(std::string_view job_id) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace devserver
