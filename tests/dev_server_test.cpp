/*
 * Checks devserver::dev_server, an HTTPS server that answers device-management, job and publish
 * endpoints with built-in answers or with scripts, records each request, and keeps job output and
 * statuses for reading back. SetUp starts it on the test bed certificate and key, and each test
 * talks to it through one httplib SSL client that skips certificate checks. answer() sets a script
 * per method and path pattern, and queue_job feeds the built-in job endpoint. The helpers on top
 * build the Base64, zlib and JSON payloads that the output endpoint takes apart.
 */
#include "dev_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using devserver::response;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCert = "/run/testbed/tls/cert.pem";
constexpr const char* kKey = "/run/testbed/tls/key.pem";
constexpr const char* kHost = "vel.school.test";
constexpr const char* kJobs = "/vel/storage/api/jobs/";
constexpr const char* kOutputs = "/vel/outputs/publish";
constexpr const char* kStatuses = "/vel/statuses/publish";
// Length in Base64 letters of one part; the reassembly test cuts its text at this offset into two
// messages.
constexpr std::size_t kPartSize = 5000000;

// Standard Base64 with '=' padding, three bytes to four letters. A final run of n bytes (1 or 2)
// is zero-filled and yields n + 1 real letters: one byte 0x4D gives group 0x4D0000, letters 19 and
// 16, so TQ==.
std::string base64(std::string_view bytes) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // Letter k takes the six bits from bit 18 - 6k down; letters past n are padding.
      text += k <= n ? kLetters[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

// Compresses into a buffer of compressBound size, zlib's worst case, then cuts it to the length
// compress2 stores back in size; a failure only marks the test failed and the buffer is still
// returned.
std::string zlib_compress(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string packed(size, '\0');
  const int result = compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                               reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 9);
  EXPECT_EQ(result, Z_OK);
  packed.resize(size);
  return packed;
}

// The fixed seed gives the same bytes for the same size on every run.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(20240611);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// ordered_json keeps the keys in the listed order in the text; Partial and LastPart mark the
// pieces of a split upload.
std::string output_message(const std::string& job_id, const std::string& output, bool compressed,
                           bool partial, bool last_part) {
  return nlohmann::ordered_json{{"JobId", job_id},    {"DeviceId", "dev-1"},
                                {"Output", output},   {"Compressed", compressed},
                                {"Partial", partial}, {"LastPart", last_part}}
      .dump();
}

// Peak resident set size of the process, in KiB on Linux; the peak never falls, so a difference
// shows only how far code in between raised it.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start(kCert, kKey)) << server.last_error();
    client.enable_server_certificate_verification(false);
    client.set_read_timeout(30, 0);
  }

  int post(const std::string& path, const std::string& body) {
    const auto result = client.Post(path, body, "application/json");
    // 0 means no response at all, such as a connection or read error, unlike any HTTP status.
    return result ? result->status : 0;
  }

  int get_status(const std::string& path) {
    const auto result = client.Get(path);
    return result ? result->status : 0;
  }

  devserver::dev_server server;
  httplib::SSLClient client{kHost, 443};
};

// Each request consumes one script entry and the last keeps answering. A builtin entry hands the
// request to the job queue: in the second case the first builtin GET gets the queued job (200) and
// the next finds the queue empty (404).
TEST_F(DevServerTest, ScriptedSequenceIsConsumedAndItsLastAnswerRepeats) {
  struct scripted_case {
    const char* name;
    std::vector<response> script;
    bool job_queued;
    std::vector<int> statuses;
  };
  const std::vector<scripted_case> cases = {
      {"500 then 200", {{.status = 500}, {.status = 200, .body = "{}"}}, false, {500, 200, 200}},
      {"503 then the job queue", {{.status = 503}, {.builtin = true}}, true, {503, 200, 404}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case keeps the recorded requests to this case, so the size check below counts
    // only its GETs.
    server.clear();
    if (c.job_queued) server.queue_job("job-1", "true");
    server.answer("GET", kJobs, c.script);
    for (const int expected : c.statuses) {
      EXPECT_EQ(get_status("/vel/storage/api/jobs/dev-1"), expected);
    }
    const auto recorded = server.requests("GET", kJobs);
    ASSERT_EQ(recorded.size(), c.statuses.size());
    EXPECT_EQ(recorded.back()->status, c.statuses.back());
    server.answer("GET", kJobs, {});
  }
}

// An exact path wins over a pattern with a '*' segment, which wins over a prefix ending in '/'; a
// path none of them fits gets the built-in answer, 200 for the status publish endpoint.
TEST_F(DevServerTest, ClosestFittingScriptAnswers) {
  server.answer("POST", "/vel/api/devices/", {{.status = 503}});
  server.answer("POST", "/vel/api/devices/*/bind", {{.status = 502}});
  server.answer("POST", "/vel/api/devices/dev-1/bind", {{.status = 501}});
  const std::vector<std::pair<const char*, int>> cases = {
      {"/vel/api/devices/dev-1/bind", 501},
      {"/vel/api/devices/dev-2/bind", 502},
      {"/vel/api/devices/dev-2/device-details", 503},
      {"/vel/statuses/publish", 200},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post(path, ""), expected);
  }
}

// A job queued for a device goes to it before any job queued without one; once both are taken, the
// GET for dev-2 finds nothing and gets 404.
TEST_F(DevServerTest, JobQueueServesTheDeviceFirstThenAnyDeviceThen404) {
  server.queue_job("job-any", "echo any");
  server.queue_job("job-own", "echo \"own\"", "dev-1");
  std::vector<std::string> served;
  for (const char* device : {"dev-1", "dev-1", "dev-2"}) {
    const auto result = client.Get(std::string(kJobs) + device);
    ASSERT_TRUE(result);
    if (result->status != 200) {
      EXPECT_EQ(result->status, 404);
      continue;
    }
    const auto job = json::parse(result->body);
    served.push_back(job.at("JobId").get<std::string>() + ": " + job.at("Body").get<std::string>());
  }
  EXPECT_EQ(served, (std::vector<std::string>{"job-own: echo \"own\"", "job-any: echo any"}));
}

// The send delay and UUID set above appear in the built-in answers; an unknown path, or GET on a
// path served for POST, gets 404.
TEST_F(DevServerTest, ManagementDefaults) {
  server.set_send_delay(7);
  server.set_device_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  struct default_case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: any
  };
  const std::vector<default_case> cases = {
      {"POST", "/vel/api/devices/register", 200, "\"0f8fad5b-d9cb-469f-a165-70867728950e\""},
      {"GET", "/vel/api/devices/dev-1/check-device-binding", 200, R"({"binding":false})"},
      {"POST", "/vel/api/devices/dev-1/bind", 200, R"({"bindResult":true})"},
      {"POST", "/lum/monitoring/api/device-activity", 200, R"({"sendDelay":7})"},
      {"POST", "/lum/monitoring/api/device-activity/uptime", 200, R"({"sendDelay":7})"},
      {"POST", "/vel/api/devices/dev-1/device-details", 200, nullptr},
      {"GET", "/vel/location", 200, nullptr},
      {"GET", "/vel/api/devices/register", 404, nullptr},
      {"POST", "/vel/api/devices/dev-1/unknown", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto result = std::string(c.method) == "GET"
                            ? client.Get(c.path)
                            : client.Post(c.path, "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(result->body, c.body);
    }
  }
  const auto location = json::parse(client.Get("/vel/location")->body);
  EXPECT_EQ(location.at("deviceSubnet"), "10.12.34.0/24");
}

// Requests are kept as received: path without query, query with its percent escapes undecoded,
// body byte for byte, headers matched without regard to case; a header the client never sent reads
// as empty.
TEST_F(DevServerTest, RecordsRequestsAsSent) {
  // The length is needed because the body holds a NUL byte, where a C-string constructor would
  // stop: 7 + 1 + 1 + 5 = 14 bytes.
  const std::string body("{\"a\":1}\0\xff tail", 14);
  const auto result = client.Post("/vel/api/devices/register?mode=test&x=%41",
                                  {{"X-API-KEY", "key-1"}}, body, "application/json");
  ASSERT_TRUE(result);
  // The GET never comes, so this shorter wait must time out and return false.
  ASSERT_TRUE(server.wait_for_requests("POST", "/vel/api/devices/register", 1, 5s));
  EXPECT_FALSE(server.wait_for_requests("GET", "/vel/location", 1, 50ms));

  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1U);
  const auto& r = *recorded.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/vel/api/devices/register");
  EXPECT_EQ(r.query, "mode=test&x=%41");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("x-api-key"), "key-1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("REMOTE_ADDR"), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_LE(std::chrono::system_clock::now() - r.arrived, 10s);
}

// A hanging answer holds the request unanswered; stop() must release it within 3 s, the client
// then sees a read error, and the record keeps status 0 because nothing was sent.
TEST_F(DevServerTest, HangingAnswerIsReleasedByStop) {
  server.answer("GET", "/vel/location", {{.hang = true}});
  auto outcome =
      std::async(std::launch::async, [this] { return client.Get("/vel/location").error(); });
  ASSERT_TRUE(server.wait_for_requests("GET", "/vel/location", 1, 5s));
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout)
      << "answered although it should hang";

  const auto stopping = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_EQ(outcome.get(), httplib::Error::Read);
  EXPECT_EQ(server.requests().front()->status, 0);
}

// A truncated answer announces the full Content-Length and closes the connection after part of the
// body, so the client gets a read error with some but not all of the bytes.
TEST_F(DevServerTest, TruncatedAnswerIsATransferError) {
  server.answer("GET", "/vel/location", {{.body = std::string(100000, 'a'), .truncate = true}});
  std::string announced;
  std::size_t received = 0;
  const auto result = client.Get(
      "/vel/location",
      [&](const httplib::Response& r) {
        announced = r.get_header_value("Content-Length");
        return true;
      },
      [&](const char*, std::size_t size) {
        received += size;
        return true;
      });
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::Read);
  EXPECT_EQ(announced, "100000");
  EXPECT_GT(received, 0U);
  EXPECT_LT(received, 100000U);
}

// body_size repeats the 16-byte unit up to 192 << 20 = 201326592 bytes while streaming; the peak
// RSS may grow by under 64 MiB, a third of that, so neither side may hold the whole body at once.
TEST_F(DevServerTest, HugeBodyIsStreamedWithoutBeingBuilt) {
  constexpr std::size_t kSize = std::size_t{192} << 20;
  const std::string unit = "0123456789abcdef";
  server.answer("GET", "/vel/location", {{.body = unit, .body_size = kSize}});
  const long rss_before = max_rss_kib();
  std::size_t received = 0;
  bool in_pattern = true;
  const auto result = client.Get("/vel/location", [&](const char* data, std::size_t size) {
    // Samples every 4099th byte of each chunk against the unit letter for its place in the whole
    // body, received + i, modulo 16.
    for (std::size_t i = 0; i < size; i += 4099)
      in_pattern &= data[i] == unit[(received + i) % unit.size()];
    received += size;
    return true;
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(in_pattern);
  EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024) << "KiB more at the peak";
}

// Parts of one job are joined, and compressed output is Base64-decoded and inflated; nothing reads
// back before the last part has arrived, and the result must equal the original bytes.
TEST_F(DevServerTest, PartialCompressedUploadIsReassembledByteForByte) {
  // Random bytes barely compress, so their Base64 text needs two parts.
  const std::string original = random_bytes(7'000'000);
  // 7,000,000 bytes stay about that size once packed and grow by a third in Base64, roughly 9.3
  // million letters: more than one part of 5,000,000, no more than two.
  const std::string text = base64(zlib_compress(original));
  ASSERT_GT(text.size(), kPartSize);
  const std::string first = text.substr(0, kPartSize);
  const std::string second = text.substr(kPartSize);

  // The second part is refused once and sent again, as the agent does.
  server.answer("POST", kOutputs, {{}, {.status = 500}, {}});
  EXPECT_EQ(post(kOutputs, output_message("job-1", first, true, true, false)), 200);
  EXPECT_EQ(post(kOutputs, output_message("job-2", "other job", false, false, false)), 500);
  EXPECT_EQ(server.console_output("job-1"), std::nullopt);
  EXPECT_EQ(post(kOutputs, output_message("job-1", second, true, true, true)), 200);
  EXPECT_EQ(post(kOutputs, output_message("job-1", second, true, true, true)), 200);

  const auto output = server.console_output("job-1");
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(*output == original) << "sizes " << output->size() << " and " << original.size();
  EXPECT_EQ(server.console_output("job-2"), std::nullopt) << "refused, so not taken";
}

// Statuses are kept per job in arrival order. Plain output is stored as sent and console_text
// turns chr_13 and chr_10 into CR and LF; output flagged compressed that is not Base64 is taken
// with 200 and throws only when read back.
TEST_F(DevServerTest, PlainOutputAndStatusesReadBack) {
  for (const char* status : {"Выполняется", "Выполнено"}) {
    EXPECT_EQ(
        post(kStatuses, json{{"JobId", "job-1"}, {"DeviceId", "dev-1"}, {"Status", status}}.dump()),
        200);
  }
  const std::string sent = "line 'one'chr_13chr_10line two";
  EXPECT_EQ(post(kOutputs, output_message("job-1", sent, false, false, false)), 200);
  EXPECT_EQ(post(kOutputs, output_message("job-2", "not*base64", true, false, false)), 200);

  EXPECT_EQ(server.statuses("job-1"), (std::vector<std::string>{"Выполняется", "Выполнено"}));
  EXPECT_EQ(server.console_output("job-1"), sent);
  EXPECT_EQ(server.console_text("job-1"), "line 'one'\r\nline two");
  EXPECT_THROW(server.console_output("job-2"), std::runtime_error);
}

}  // namespace
