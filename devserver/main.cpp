// zaz-devserver: the development server on its own, for demos. It plays the
// job server and the management server on one HTTPS port and prints every
// request the agent sends, readably, until SIGINT or SIGTERM.
#include <csignal>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dev_server.h"

namespace {

// Keeps the members in the order they came: on this wire the order matters.
using json = nlohmann::ordered_json;

// Console output is shown up to 64 KiB; shortened() replaces the rest with a count of the bytes
// left out.
constexpr std::size_t kShownOutput = 64 * 1024;
// A body that is not JSON is shown raw up to 4 KiB, with the same count of the bytes left out.
constexpr std::size_t kShownBody = 4 * 1024;

// main() prints this on standard error, and exits with 2, whenever parse_options() gives nothing,
// and that includes --help.
constexpr const char* kUsage =
    "usage: zaz-devserver [--cert FILE] [--key FILE] [--address ADDR] [--port N]\n"
    "                     [--job COMMAND]... [--send-delay MINUTES] [--uuid UUID]\n"
    "                     [--register-path PATH]\n"
    "  --cert, --key      TLS certificate and key (default /run/testbed/tls/{cert,key}.pem)\n"
    "  --address, --port  where to listen (default 127.0.0.1:443)\n"
    "  --job              a command line to queue as a job for any device (repeatable)\n"
    "  --send-delay       the sendDelay of the device activity answers (default 1)\n"
    "  --uuid             the device identifier the registration returns\n"
    "  --register-path    the path of the registration request\n";

// Members left unset keep the server's own defaults, because main() passes them on only when they
// are given.
struct options {
  std::string cert = "/run/testbed/tls/cert.pem";
  std::string key = "/run/testbed/tls/key.pem";
  std::string address = "127.0.0.1";
  int port = 443;
  std::vector<std::string> jobs;
  std::optional<int> send_delay;
  std::optional<std::string> uuid;
  std::optional<std::string> register_path;
};

// Every option takes a value; a repeated option keeps its last value, except --job, which adds a
// job each time. For example, "--port 8443 --job ls" gives port 8443 and jobs {"ls"}. Returns
// nullopt for --help, a missing value, an unknown name or a bad number, after printing why (help
// prints nothing extra).
std::optional<options> parse_options(int argc, char** argv) {
  options parsed;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") return std::nullopt;
    // The value check comes before the name check, so an unknown option given last is reported as
    // needing a value.
    if (i + 1 == args.size()) {
      std::cerr << "zaz-devserver: " << name << " needs a value\n";
      return std::nullopt;
    }
    // The pre-increment consumes the value, so the loop's ++i moves on to the next name.
    const std::string& value = args[++i];
    try {
      if (name == "--cert") {
        parsed.cert = value;
      } else if (name == "--key") {
        parsed.key = value;
      } else if (name == "--address") {
        parsed.address = value;
      } else if (name == "--port") {
        // std::stoi throws when the text starts with no digits or the number exceeds int; the
        // catch below turns that into a usage error.
        parsed.port = std::stoi(value);
      } else if (name == "--job") {
        parsed.jobs.push_back(value);
      } else if (name == "--send-delay") {
        parsed.send_delay = std::stoi(value);
      } else if (name == "--uuid") {
        parsed.uuid = value;
      } else if (name == "--register-path") {
        parsed.register_path = value;
      } else {
        std::cerr << "zaz-devserver: unknown option " << name << '\n';
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::cerr << "zaz-devserver: " << name << " wants a number, not " << value << '\n';
      return std::nullopt;
    }
  }
  return parsed;
}

// Fills the version 4 layout: each 'x' becomes a random hex digit, the '4' and the dashes stay as
// they are, and 'y' becomes one of 8, 9, a or b.
std::string random_uuid() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string id;
  constexpr std::string_view layout = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (const char c : layout) {
    // A number is drawn for every character of the layout, and it is dropped for the fixed ones.
    const int n = nibble(random);
    if (c == 'x' || c == 'y') {
      // For 'y', n % 4 maps 0..15 onto 0..3, so the index is 8..11; for example n = 13 gives 9,
      // which is '9'.
      id += "0123456789abcdef"[c == 'y' ? 8 + n % 4 : n];
    } else {
      id += c;
    }
  }
  return id;
}

// Local wall-clock time with milliseconds: the epoch milliseconds modulo 1000, zero-padded, so 7
// ms prints as ".007".
std::string time_of_day(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  std::ostringstream text;
  text << std::put_time(&local, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis;
  return text.str();
}

// One trailing line feed is dropped first and exactly one is added back, so "a\nb\n" becomes "
// a\n    b\n" with no lone indented line at the end.
std::string indented(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string out = "    ";
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out + '\n';
}

// For example, a 5000-byte body with limit 4096 keeps the first 4096 bytes and appends "… (904
// more bytes)".
std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "\n… (" + std::to_string(text.size() - limit) +
         " more bytes)";
}

// Gives "" when the member is missing or is not a string, so printing an odd message never throws.
std::string text_member(const json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool flag_member(const json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_boolean() && found->get<bool>();
}

// Prints one request a block, whole blocks at a time.
class request_printer {
 public:
  // The reference is used to read back the accumulated console output, so the server must outlive
  // the printer.
  explicit request_printer(const devserver::dev_server& server) : server_(server) {}

  // Each block is built whole in a string and written under the mutex, so requests printed from
  // several server threads never interleave.
  void print(const devserver::request& r) {
    std::ostringstream out;
    out << time_of_day(r.arrived) << "  " << r.method << ' ' << r.path
        << (r.query.empty() ? "" : "?" + r.query) << "  -> "
        << (r.status == 0 ? std::string("no answer") : std::to_string(r.status)) << '\n';
    // With exceptions off and no callback, text that is not JSON yields a discarded value instead
    // of throwing.
    const auto body = json::parse(r.body, nullptr, false);
    if (r.path == "/vel/statuses/publish" && body.is_object()) {
      out << "    job " << text_member(body, "JobId") << ": " << text_member(body, "Status")
          << '\n';
    } else if (r.path == "/vel/outputs/publish" && body.is_object()) {
      describe_output(r, body, out);
    } else if (body.is_discarded()) {
      if (!r.body.empty()) out << indented(shortened(r.body, kShownBody));
    } else {
      // The replace handler writes invalid UTF-8 inside strings as U+FFFD instead of throwing; the
      // indent is 2 and non-ASCII is kept as is.
      out << indented(body.dump(2, ' ', false, json::error_handler_t::replace));
    }
    const std::lock_guard lock(mutex_);
    std::cout << out.str() << std::flush;
  }

 private:
  // The size printed is the length of the "Output" text as sent, which is the Base64 text for a
  // compressed message.
  void describe_output(const devserver::request& r, const json& message, std::ostream& out) const {
    const std::string job_id = text_member(message, "JobId");
    const bool partial = flag_member(message, "Partial");
    const bool last = flag_member(message, "LastPart");
    out << "    job " << job_id << ": " << text_member(message, "Output").size() << " bytes of "
        << (flag_member(message, "Compressed") ? "compressed output" : "output")
        << (partial ? (last ? ", last part" : ", one part") : "") << '\n';
    // The server takes only messages answered 200, so a part that is not the last, or a refused
    // message, cannot have completed an output.
    if ((partial && !last) || r.status != 200) return;
    try {
      // This stays nullopt until the output is complete; it is the first complete output, so a
      // resent message prints that same text again.
      if (const auto text = server_.console_text(job_id)) {
        out << "    --- console output of job " << job_id << ", " << text->size() << " bytes ---\n"
            << indented(shortened(*text, kShownOutput)) << "    --- end ---\n";
      }
    } catch (const std::exception& e) {
      // A corrupt Base64 or zlib stream adds an error line to the block instead of leaving
      // print().
      out << "    the console output cannot be decoded: " << e.what() << '\n';
    }
  }

  const devserver::dev_server& server_;
  std::mutex mutex_;
};

}  // namespace

// Exits with 2 on bad options, with 1 when the server cannot start, and with 0 after SIGINT or
// SIGTERM.
int main(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::cerr << kUsage;
    return 2;
  }

  // Every thread started from here on inherits the mask; sigwait() takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Without this mask a signal could land on a server thread and end the process by its default
  // action, skipping stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devserver::dev_server server;
  request_printer printer(server);
  // The printer is declared after the server and lives to the end of main(), and stop() runs
  // before either is destroyed.
  server.on_request([&printer](const devserver::request& r) { printer.print(r); });
  if (parsed->send_delay) server.set_send_delay(*parsed->send_delay);
  if (parsed->uuid) server.set_device_uuid(*parsed->uuid);
  if (parsed->register_path) server.set_register_path(*parsed->register_path);
  // Each job gets a fresh random identifier and no device, so any device may take it.
  for (const auto& command : parsed->jobs) {
    const std::string job_id = random_uuid();
    server.queue_job(job_id, command);
    std::cout << "queued job " << job_id << ": " << command << '\n';
  }

  // The jobs and settings are in place before the first connection can arrive.
  if (!server.start(parsed->cert, parsed->key, parsed->port, parsed->address)) {
    std::cerr << "zaz-devserver: " << server.last_error() << '\n';
    return 1;
  }
  // port() is the port actually bound, which matters for --port 0.
  std::cout << "listening on https://" << parsed->address << ':' << server.port()
            << " (Ctrl-C to stop)" << std::endl;

  int signal_number = 0;
  // Blocks until SIGINT or SIGTERM is pending; which of the two it was does not matter.
  sigwait(&stop_signals, &signal_number);
  server.stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
