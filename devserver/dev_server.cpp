/*
 * An HTTPS server that records every request and answers it either from scripted responses or from
 * built-in answers for the device endpoints. Each httplib handler builds a request record and
 * then, under state::mutex, picks a plan with choose(), stores the record and wakes waiters on
 * `changed`. It then calls the optional callback outside the lock and delivers the plan, which may
 * be delayed, hung, streamed or cut off. Callers read the records back through requests(),
 * wait_for_requests(), statuses() and the output reassembly, all under the same mutex. start() and
 * stop() are serialised by a second mutex and own the httplib server and its listener thread.
 */
#include "dev_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "codec.h"

namespace devserver {
namespace {

using json = nlohmann::json;
using wall_clock = std::chrono::system_clock;

constexpr std::string_view kJobsPrefix = "/vel/storage/api/jobs/";
constexpr std::string_view kStatusesPath = "/vel/statuses/publish";
constexpr std::string_view kOutputsPath = "/vel/outputs/publish";
constexpr std::string_view kActivityPath = "/lum/monitoring/api/device-activity";
constexpr std::string_view kUptimePath = "/lum/monitoring/api/device-activity/uptime";

constexpr const char* kLocation =
    R"({"administrativeDistrict":"Северный административный округ","schoolId":1234,)"
    R"("school":"ГБОУ Школа № 1234","buildingId":5678,"address":"ул. Школьная, д. 1",)"
    R"("latitude":55.8652,"longitude":37.5201,"deviceSubnet":"10.12.34.0/24"})";

// Enough workers that a few hanging answers do not starve the others.
constexpr std::size_t kWorkerThreads = 16;
// Bodies are streamed in blocks of this size.
constexpr std::size_t kBlock = 64 * 1024;
// A Content-Length above this is not trusted for reserving memory up front.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

// Compares case-insensitively; strings of different lengths are never equal. request::header uses
// it so header lookups ignore case.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// httplib adds these to every request for its handlers; no client sent them.
bool is_added_by_httplib(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// How closely a path pattern fits a path: the greater, the closer.
struct pattern_fit {
  // kind is compared first, so an exact pattern always beats one with "*", whatever their lengths.
  // Within the same kind, the longer pattern wins.
  int kind;  // 0 trailing "/", 1 with "*", 2 exact
  std::size_t length;
  auto operator<=>(const pattern_fit&) const = default;
};

std::optional<pattern_fit> match(std::string_view pattern, std::string_view path) {
  const bool below = !pattern.empty() && pattern.back() == '/';
  bool wildcard = false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "*" that is not a whole segment, such as in "a*b", is compared as a literal character.
    const bool whole_segment_star = pattern[i] == '*' && i > 0 && pattern[i - 1] == '/' &&
                                    (i + 1 == pattern.size() || pattern[i + 1] == '/');
    if (whole_segment_star) {
      const auto end = std::min(path.find('/', at), path.size());
      if (end == at) return std::nullopt;
      at = end;
      wildcard = true;
    } else if (at < path.size() && path[at] == pattern[i]) {
      ++at;
    } else {
      return std::nullopt;
    }
  }
  // A pattern ending in "/" also fits any longer path below it, so "/a/" fits "/a/b" but not "/a".
  // Other patterns must consume the whole path.
  if (at != path.size() && !below) return std::nullopt;
  return pattern_fit{below ? 0 : wildcard ? 1 : 2, pattern.size()};
}

bool matches(std::string_view method, std::string_view pattern, const request& r) {
  return r.method == method && match(pattern, r.path).has_value();
}

// The empty content type keeps deliver() from setting a Content-Type header on the 404.
response not_found() { return {.status = 404, .content_type = {}}; }

response json_answer(std::string body) { return {.body = std::move(body)}; }

// Closes the connection under an answer that must not be sent.
void drop_connection(const httplib::Request& req) {
  // Shutting down the TLS socket in both directions makes the client see the connection close with
  // no answer. A request without TLS is left untouched.
  if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
}

// A body of `plan.body` repeated, sent from one prepared block; a cut-off
// answer announces the whole length and stops halfway.
void stream_body(const response& plan, httplib::Response& res) {
  // body_size, when set, overrides the body's own length, and the length is at least 1. For
  // example, body "ab" with body_size 5 and truncate set announces 5 bytes and sends 2.
  const std::size_t length =
      std::max<std::size_t>(plan.body_size ? plan.body_size : plan.body.size(), 1);
  const std::size_t sent = plan.truncate ? length / 2 : length;
  const std::string unit = plan.body.empty() ? std::string("x") : plan.body;
  auto block = std::make_shared<std::string>();
  block->reserve(kBlock + 2 * unit.size());
  while (block->size() < kBlock + unit.size()) block->append(unit);
  const auto write_from = [block, period = unit.size(), sent](std::size_t offset, httplib::DataSink& sink) {
    const std::size_t phase = offset % period;
    return sink.write(block->data() + phase, std::min(sent - offset, block->size() - phase));
  };
  if (plan.chunked) {
    res.set_chunked_content_provider(plan.content_type,
                                     [write_from, sent, cut = plan.truncate](std::size_t offset,
                                                                            httplib::DataSink& sink) {
                                       if (offset < sent) return write_from(offset, sink);
                                       if (cut) return false;  // drops the connection
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  // The fixed-length provider announces `length` as Content-Length but returns false once `sent`
  // bytes have gone out, so a truncated answer stops halfway through.
  res.set_content_provider(length, plan.content_type,
                           [write_from, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= sent) return false;
                             return write_from(offset, sink);
                           });
}

// Replaces each "chr_10" marker with a line feed and each "chr_13" marker with a carriage return;
// for example, "achr_10b" becomes "a", a line feed, then "b".
std::string restore_line_breaks(std::string_view text) {
  std::string restored;
  restored.reserve(text.size());
  while (!text.empty()) {
    if (text.starts_with("chr_10")) {
      restored += '\n';
      text.remove_prefix(6);
    } else if (text.starts_with("chr_13")) {
      restored += '\r';
      text.remove_prefix(6);
    } else {
      restored += text.front();
      text.remove_prefix(1);
    }
  }
  return restored;
}

// True only for a JSON boolean true; the string "true" or the number 1 count as false.
bool flag(const json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_boolean() && found->get<bool>();
}

// The published message of `record` when it is a JSON object about the job.
std::optional<json> message_about(const request& record, std::string_view job_id) {
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // below.
  auto message = json::parse(record.body, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("JobId");
  if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>() != job_id) {
    return std::nullopt;
  }
  return message;
}

// The "Output" texts of one published output, plain or compressed.
class output_run {
 public:
  explicit output_run(bool compressed) : compressed_(compressed) {}

  void append(std::string_view text) {
    if (compressed_) {
      decoder_.append(text);
    } else {
      plain_ += text;
    }
  }

  // `restore` applies only to plain text; compressed output is returned exactly as inflated.
  std::string finish(bool restore) {
    if (compressed_) return decoder_.finish();
    return restore ? restore_line_breaks(plain_) : std::move(plain_);
  }

 private:
  bool compressed_;
  compressed_text_decoder decoder_;
  std::string plain_;
};

struct job {
  std::string id;
  std::string body;
};

struct script {
  std::string method;
  std::string pattern;
  std::vector<response> sequence;
  // Index of the answer to give next. It stops advancing at the last element, so that answer
  // repeats.
  std::size_t next = 0;
};

}  // namespace

std::string request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

struct dev_server::state {
  mutable std::mutex mutex;
  // Signalled when a request is recorded and when the server stops.
  mutable std::condition_variable changed;

  // Guarded by `mutex`.
  std::vector<request_ptr> recorded;
  std::vector<script> scripts;
  // The transparent comparator lets next_job look up a queue by string_view without building a
  // string.
  std::map<std::string, std::deque<job>, std::less<>> jobs;  // "" serves any device
  std::string register_path = "/vel/api/devices/register";
  std::string uuid = "5b0e7c3a-94d1-4f6e-8a2b-1c7d9e3f6a40";
  int send_delay = 1;
  std::function<void(const request&)> callback;
  bool stopping = false;
  std::string error;
  int port = 0;

  // Owned by start() and stop(), which `lifecycle` serialises.
  std::mutex lifecycle;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  // Atomic because the listener thread clears it without taking `mutex`, while running() reads it
  // from any thread.
  std::atomic<bool> listening{false};

  void install_routes(httplib::Server& http);
  void handle(const httplib::Request& req, httplib::Response& res, std::string body,
              wall_clock::time_point arrived);
  response choose(const request& r);
  response builtin(const request& r);
  response next_job(std::string_view device_id);
  void deliver(response plan, const httplib::Request& req, httplib::Response& res);

  std::size_t count(std::string_view method, std::string_view pattern) const;
  std::vector<request_ptr> accepted(std::string_view path) const;
  std::optional<std::string> output(std::string_view job_id, bool restore) const;
};

void dev_server::state::install_routes(httplib::Server& http) {
  // GET and OPTIONS have no content reader; their body is whatever httplib has already read into
  // req.body.
  http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, req.body, wall_clock::now());
  });
  http.Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, req.body, wall_clock::now());
  });
  // Bodies are read straight into the record, so a large upload is held once.
  const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    const auto arrived = wall_clock::now();
    std::string body;
    if (req.has_header("Content-Length")) {
      // Capping the reservation at kMaxReserve keeps a huge claimed Content-Length from allocating
      // that much memory up front.
      body.reserve(std::min(req.get_header_value<std::uint64_t>("Content-Length"), kMaxReserve));
    }
    const bool complete = reader([&body](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    });
    // When the body cannot be read in full, the answer is 400 and nothing is recorded.
    if (!complete) {
      res.status = 400;
      return;
    }
    handle(req, res, std::move(body), arrived);
  };
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);
}

void dev_server::state::handle(const httplib::Request& req, httplib::Response& res,
                               std::string body, wall_clock::time_point arrived) {
  auto record = std::make_shared<request>();
  record->method = req.method;
  // substr with npos keeps the whole target when there is no "?", leaving the query empty.
  const auto question = req.target.find('?');
  record->path = req.target.substr(0, question);
  if (question != std::string::npos) record->query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    if (!is_added_by_httplib(name)) record->headers.emplace_back(name, value);
  }
  record->body = std::move(body);
  record->remote_address = req.remote_addr;
  record->arrived = arrived;
  record->remote_port = req.remote_port;

  response plan;
  std::function<void(const request&)> notify;
  // Stamped before the plan is chosen, so any delay or hang in deliver() is not included.
  record->answered = wall_clock::now();
  {
    const std::lock_guard lock(mutex);
    plan = choose(*record);
    // A hung or cut-off answer is recorded with status 0, so accepted() never counts it as
    // received.
    record->status = plan.hang || plan.truncate ? 0 : plan.status;
    recorded.push_back(record);
    notify = callback;
  }
  // Waiters are woken, and the callback is run, outside the lock. A callback can therefore call
  // dev_server methods that take `mutex` without deadlocking.
  changed.notify_all();
  if (notify) notify(*record);
  deliver(std::move(plan), req, res);
}

response dev_server::state::choose(const request& r) {
  script* best = nullptr;
  pattern_fit best_fit{};
  for (auto& candidate : scripts) {
    if (candidate.method != r.method) continue;
    const auto fit = match(candidate.pattern, r.path);
    // The comparison is strict, so when two scripts fit equally well, the one added earlier wins.
    if (fit && (best == nullptr || best_fit < *fit)) {
      best = &candidate;
      best_fit = *fit;
    }
  }
  if (best == nullptr) return builtin(r);
  // answer() removes a script when its sequence is empty, so the sequence always has an element
  // here. For example, [503, 200] answers 503 first and 200 from then on.
  const response& scripted = best->sequence[best->next];
  if (best->next + 1 < best->sequence.size()) ++best->next;
  return scripted.builtin ? builtin(r) : scripted;
}

response dev_server::state::builtin(const request& r) {
  if (matches("GET", "/vel/storage/api/jobs/*", r)) {
    // The path pattern guarantees exactly one non-empty segment after the prefix; that segment is
    // the device id.
    return next_job(std::string_view(r.path).substr(kJobsPrefix.size()));
  }
  if (matches("POST", kStatusesPath, r) || matches("POST", kOutputsPath, r) ||
      matches("POST", "/vel/api/devices/*/device-details", r)) {
    return {};
  }
  // The uuid is answered as a JSON string, inside quotes.
  if (matches("POST", register_path, r)) return json_answer('"' + uuid + '"');
  if (matches("GET", "/vel/api/devices/*/check-device-binding", r)) {
    return json_answer(R"({"binding":false})");
  }
  if (matches("POST", "/vel/api/devices/*/bind", r)) return json_answer(R"({"bindResult":true})");
  if (matches("POST", kActivityPath, r) || matches("POST", kUptimePath, r)) {
    return json_answer(json{{"sendDelay", send_delay}}.dump());
  }
  if (matches("GET", "/vel/location", r)) return json_answer(kLocation);
  return not_found();
}

response dev_server::state::next_job(std::string_view device_id) {
  // The device's own queue is tried first, then the "" queue that serves any device.
  for (const auto queue_key : {device_id, std::string_view{}}) {
    const auto queue = jobs.find(queue_key);
    if (queue == jobs.end() || queue->second.empty()) continue;
    const job next = std::move(queue->second.front());
    queue->second.pop_front();
    // ordered_json keeps "JobId" before "Body" in the answer.
    return json_answer(nlohmann::ordered_json{{"JobId", next.id}, {"Body", next.body}}.dump());
  }
  return not_found();
}

void dev_server::state::deliver(response plan, const httplib::Request& req,
                                httplib::Response& res) {
  // Waiting on `changed` lets stop() release every hang and delay at once. After a stop the
  // connection is dropped instead of answered.
  if (plan.hang || plan.delay.count() > 0) {
    std::unique_lock lock(mutex);
    const auto released = [this] { return stopping; };
    if (plan.hang) {
      changed.wait(lock, released);
    } else {
      changed.wait_for(lock, plan.delay, released);
    }
    if (stopping) {
      drop_connection(req);
      return;
    }
  }
  res.status = plan.status;
  // The streaming path is used for cut-off, sized or chunked answers; otherwise the body is sent
  // whole.
  if (plan.truncate || plan.body_size > 0 || plan.chunked) {
    stream_body(plan, res);
    return;
  }
  res.body = std::move(plan.body);
  if (!plan.content_type.empty()) res.set_header("Content-Type", plan.content_type);
}

// The caller must already hold `mutex`; wait_for_requests calls this from its predicate under the
// lock.
std::size_t dev_server::state::count(std::string_view method, std::string_view pattern) const {
  return static_cast<std::size_t>(
      std::count_if(recorded.begin(), recorded.end(),
                    [&](const request_ptr& r) { return matches(method, pattern, *r); }));
}

// Takes `mutex` itself, so callers must not hold it. It compares the path exactly, not as a
// pattern, and keeps only POSTs answered with 200.
std::vector<request_ptr> dev_server::state::accepted(std::string_view path) const {
  std::vector<request_ptr> found;
  const std::lock_guard lock(mutex);
  for (const auto& r : recorded) {
    if (r->method == "POST" && r->path == path && r->status == 200) found.push_back(r);
  }
  return found;
}

// Scans accepted outputs in arrival order. The first message that is not partial is returned on
// its own. Partial messages are joined into one run, whose compression is set by the first part,
// until one carries "LastPart". Without that marker the result is nullopt.
std::optional<std::string> dev_server::state::output(std::string_view job_id, bool restore) const {
  std::optional<output_run> parts;
  for (const auto& record : accepted(kOutputsPath)) {
    auto message = message_about(*record, job_id);
    if (!message) continue;
    const auto text = message->find("Output");
    if (text == message->end() || !text->is_string()) continue;
    const auto& output_text = text->get_ref<const std::string&>();
    const bool compressed = flag(*message, "Compressed");
    if (!flag(*message, "Partial")) {
      output_run whole(compressed);
      whole.append(output_text);
      return whole.finish(restore);
    }
    if (!parts) parts.emplace(compressed);
    parts->append(output_text);
    if (flag(*message, "LastPart")) return parts->finish(restore);
  }
  return std::nullopt;
}

dev_server::dev_server() : state_(std::make_unique<state>()) {}

dev_server::~dev_server() { stop(); }

bool dev_server::start(const std::string& cert_path, const std::string& key_path, int port,
                       const std::string& address) {
  const std::lock_guard life(state_->lifecycle);
  const auto fail = [this](std::string why) {
    const std::lock_guard lock(state_->mutex);
    state_->error = std::move(why);
    return false;
  };
  // A second start() on a running server fails and leaves the first server untouched.
  if (state_->server) return fail("the server is already running");

  auto server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  if (!server->is_valid()) {
    return fail("cannot load the certificate " + cert_path + " or the key " + key_path);
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Idle keep-alive connections hold a worker, and stop() waits for them.
  server->set_keep_alive_timeout(1);
  // An answer goes out in more than one write: with Nagle's algorithm the
  // last waits for the client's delayed acknowledgement, 40 ms an exchange.
  server->set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, with which a second server would
  // silently share the port; a port in use must be an error instead.
  server->set_socket_options([](socket_t sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  state_->install_routes(*server);

  // Clearing errno keeps the message below from reporting an earlier, unrelated error.
  errno = 0;
  // Port 0 binds any free port, and the port actually bound is kept for port().
  const int bound = port == 0 ? server->bind_to_any_port(address)
                              : (server->bind_to_port(address, port) ? port : -1);
  if (bound < 0) {
    return fail("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                std::strerror(errno));
  }
  {
    const std::lock_guard lock(state_->mutex);
    // Resetting `stopping` makes hangs wait again after a restart.
    state_->stopping = false;
    state_->error.clear();
    state_->port = bound;
  }

  auto& listening = state_->listening;
  // Set before the thread starts, so the wait loop below cannot see false before the accept loop
  // has even begun.
  listening = true;
  state_->listener = std::thread([http = server.get(), &listening] {
    // A peer that goes away mid-answer must cost a failed write, not the
    // process: the workers, started from this thread, inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    http->listen_after_bind();
    listening = false;
  });
  // The socket already listens; wait for the accept loop so that stop() finds it.
  while (listening && !server->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // `listening` already false means listen_after_bind returned at once; the thread is joined
  // before reporting the failure.
  if (!listening) {
    state_->listener.join();
    return fail("the accept loop ended at once");
  }
  // The server is stored only after success, so stop() on a failed start does nothing.
  state_->server = std::move(server);
  return true;
}

void dev_server::stop() {
  const std::lock_guard life(state_->lifecycle);
  if (!state_->server) return;
  {
    const std::lock_guard lock(state_->mutex);
    // `stopping` is set under the mutex before the notify, so every waiter in deliver() sees it
    // when it wakes.
    state_->stopping = true;
    state_->port = 0;
  }
  state_->changed.notify_all();
  // Stopping the server ends the accept loop, which the join below waits for; only then is the
  // server destroyed.
  state_->server->stop();
  state_->listener.join();
  state_->server.reset();
}

bool dev_server::running() const { return state_->listening; }

int dev_server::port() const {
  const std::lock_guard lock(state_->mutex);
  return state_->port;
}

std::string dev_server::last_error() const {
  const std::lock_guard lock(state_->mutex);
  return state_->error;
}

// An empty sequence removes the script for that method and pattern. A new sequence for an existing
// pair replaces it and restarts it from the first answer. Otherwise the script is appended, and
// that order breaks ties in choose().
void dev_server::answer(std::string method, std::string path, std::vector<response> sequence) {
  const std::lock_guard lock(state_->mutex);
  auto& scripts = state_->scripts;
  const auto same = std::find_if(scripts.begin(), scripts.end(), [&](const script& s) {
    return s.method == method && s.pattern == path;
  });
  if (sequence.empty()) {
    if (same != scripts.end()) scripts.erase(same);
  } else if (same != scripts.end()) {
    same->sequence = std::move(sequence);
    same->next = 0;
  } else {
    scripts.push_back({std::move(method), std::move(path), std::move(sequence)});
  }
}

void dev_server::queue_job(std::string job_id, std::string body, std::string device_id) {
  const std::lock_guard lock(state_->mutex);
  // operator[] creates the device's queue on its first job.
  state_->jobs[std::move(device_id)].push_back({std::move(job_id), std::move(body)});
}

void dev_server::set_register_path(std::string path) {
  const std::lock_guard lock(state_->mutex);
  state_->register_path = std::move(path);
}

void dev_server::set_device_uuid(std::string uuid) {
  const std::lock_guard lock(state_->mutex);
  state_->uuid = std::move(uuid);
}

void dev_server::set_send_delay(int minutes) {
  const std::lock_guard lock(state_->mutex);
  state_->send_delay = minutes;
}

void dev_server::on_request(std::function<void(const request&)> callback) {
  const std::lock_guard lock(state_->mutex);
  state_->callback = std::move(callback);
}

std::vector<request_ptr> dev_server::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::vector<request_ptr> dev_server::requests(std::string_view method,
                                              std::string_view path) const {
  std::vector<request_ptr> found;
  const std::lock_guard lock(state_->mutex);
  std::copy_if(state_->recorded.begin(), state_->recorded.end(), std::back_inserter(found),
               [&](const request_ptr& r) { return matches(method, path, *r); });
  return found;
}

bool dev_server::wait_for_requests(std::string_view method, std::string_view path,
                                   std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is rechecked on each notification and on timeout; the result is false if the
  // count is still short when the timeout ends.
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->count(method, path) >= count; });
}

// Only the records are cleared; scripts, queued jobs and settings stay.
void dev_server::clear() {
  const std::lock_guard lock(state_->mutex);
  state_->recorded.clear();
}

// Returns the string "Status" of each accepted status post about the job, in arrival order; posts
// whose "Status" is missing or not a string are skipped.
std::vector<std::string> dev_server::statuses(std::string_view job_id) const {
  std::vector<std::string> found;
  for (const auto& record : state_->accepted(kStatusesPath)) {
    const auto message = message_about(*record, job_id);
    if (!message) continue;
    const auto status = message->find("Status");
    if (status != message->end() && status->is_string())
      found.push_back(status->get<std::string>());
  }
  return found;
}

std::optional<std::string> dev_server::console_output(std::string_view job_id) const {
  return state_->output(job_id, false);
}

// Differs from console_output only in turning "chr_10" and "chr_13" markers in plain text back
// into line breaks.
std::optional<std::string> dev_server::console_text(std::string_view job_id) const {
  return state_->output(job_id, true);
}

}  // namespace devserver
