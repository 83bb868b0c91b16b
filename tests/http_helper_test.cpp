#include "helpers/http_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "dev_server_fixture.h"
#include "helpers/agent_version.h"
#include "helpers/settings_helper.h"

namespace {

using helpers::http_helper;
using helpers::http_response;
using helpers::transfer_limits;
using testing::StartsWith;

constexpr const char* kUrl = "https://vel.school.test:443/probe";
constexpr const char* kFailurePrefix = "Ошибка выполнения запроса: ";

class HttpHelper : public testing_support::server_test {};

TEST_F(HttpHelper, SendsFixedHeadersAndTheCallersLine) {
  server.answer("GET", "/probe", {{.status = 200, .body = "{\"ok\":true}"}});
  server.answer("POST", "/probe", {{.status = 200, .body = "accepted"}});
  const std::string key = helpers::settings_helper::get_vel_settings().api_key;

  const http_response got = http_helper().get(kUrl, "Authorization: Basic token");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "{\"ok\":true}");
  EXPECT_EQ(got.message, "");

  const std::string body("{\"a\":\"b\"}\0tail", 14);
  const http_response posted = http_helper().post(kUrl, body, "");
  EXPECT_EQ(posted.code, 200);
  EXPECT_EQ(posted.body, "accepted");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request->header("X-API-KEY"), key);
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    // Operators tell agent versions apart by it; it comes from the project's version.
    EXPECT_EQ(request->header("User-Agent"), std::string("zaz-aradud-edera/") + helpers::kAgentVersion);
  }
  // Nothing else: libcurl's own headers, the agent's and the caller's line.
  const auto names = [](const devserver::request& request) {
    std::vector<std::string> found;
    for (const auto& [name, value] : request.headers) found.push_back(name);
    return found;
  };
  EXPECT_EQ(names(*requests[0]),
            (std::vector<std::string>{"Accept", "Authorization", "Content-Type", "Host", "User-Agent", "X-API-KEY"}));
  EXPECT_EQ(names(*requests[1]),
            (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Host", "User-Agent", "X-API-KEY"}));
  EXPECT_EQ(requests[0]->header("Accept"), "*/*");
  EXPECT_EQ(requests[0]->header("Authorization"), "Basic token");
  EXPECT_THAT(requests[1]->headers, testing::Not(testing::Contains(testing::Key("Authorization"))));
  EXPECT_EQ(requests[1]->body, body);  // sent whole, whatever bytes it holds
}

TEST_F(HttpHelper, ErrorStatusesAndRedirectsAreReturnedAsTheyCame) {
  const struct {
    int status;
    const char* body;
  } cases[] = {{404, "no such job"}, {500, "<html>oops</html>"}, {301, "moved"}, {201, "created"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.answer("GET", "/probe", {{.status = c.status, .body = c.body}});
    server.answer("POST", "/probe", {{.status = c.status, .body = c.body}});
    const http_response got = http_helper().get(kUrl, "");
    EXPECT_EQ(got.code, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.message, "");
    const http_response posted = http_helper().post(kUrl, "{}", "");
    EXPECT_EQ(posted.code, c.status);
    EXPECT_EQ(posted.body, c.body);
  }
}

TEST_F(HttpHelper, IncompleteExchangesAreTransportFailuresWithCodeZero) {
  const transfer_limits short_limits{.connect_timeout = std::chrono::seconds(5),
                                     .low_speed_bytes = 1,
                                     .low_speed_time = std::chrono::seconds(2),
                                     .max_body_bytes = 1 << 20};
  const struct {
    const char* label;
    std::string url;
    devserver::response answer;
    const char* reason;
  } cases[] = {
      {"connection refused", "https://127.0.0.1:1/probe", {}, ""},
      {"empty host", "https://:443/probe", {}, ""},
      {"server never answers", kUrl, {.hang = true}, ""},
      {"body cut off", kUrl, {.status = 200, .body = "{\"JobId\":\"1\"}", .truncate = true}, ""},
      {"announced length beyond the limit", kUrl, {.status = 200, .body_size = 2 << 20},
       "response body exceeds 1048576 bytes"},
      {"chunked body beyond the limit", kUrl, {.status = 200, .body_size = 2 << 20, .chunked = true},
       "response body exceeds 1048576 bytes"},
      {"error status with a body beyond the limit", kUrl, {.status = 500, .body_size = 2 << 20, .chunked = true},
       "response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.answer("GET", "/probe", {c.answer});
    server.answer("POST", "/probe", {c.answer});
    const auto started = std::chrono::steady_clock::now();
    const http_response got = http_helper(short_limits).get(c.url, "");
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.body, "");  // what arrived of an aborted body is dropped
    EXPECT_THAT(got.message, StartsWith(kFailurePrefix));
    EXPECT_THAT(got.message, testing::HasSubstr(c.reason));
    const http_response posted = http_helper(short_limits).post(c.url, "{}", "");
    EXPECT_EQ(posted.code, 0);
    EXPECT_THAT(posted.body, StartsWith(kFailurePrefix));
    EXPECT_EQ(posted.message, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

TEST_F(HttpHelper, BodiesUpToTheLimitArriveWhole) {
  const std::size_t limit = 256 << 10;
  const transfer_limits limits{.max_body_bytes = limit};
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    server.answer("GET", "/probe", {{.body = "0123456789abcdef", .body_size = limit, .chunked = chunked}});
    const http_response got = http_helper(limits).get(kUrl, "");
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.message, "");
    ASSERT_EQ(got.body.size(), limit);
    EXPECT_EQ(got.body.substr(limit - 16), "0123456789abcdef");
  }
  EXPECT_EQ(http_helper().get(kUrl, "").message,
            std::string(kFailurePrefix) + "response body exceeds 65536 bytes");  // the default limit
}

TEST_F(HttpHelper, RequestsFromManyThreadsAtOnce) {
  server.answer("GET", "/probe", {{.status = 200, .body = "pong"}});
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (http_helper().get(kUrl, "").body == "pong") ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, 40);
}

// One instance keeps its connection from request to request, and so does a
// copy of it (the publisher of one redelivered result); a connection the
// server closed while it was idle is opened again by the next request.
TEST_F(HttpHelper, ConnectionsAreKept) {
  server.answer("POST", "/probe", {{.status = 200, .body = "accepted"}});
  server.answer("GET", "/probe", {{.status = 200, .body = "{}"}});
  const http_helper client;
  EXPECT_EQ(client.post(kUrl, "1", "").code, 200);
  EXPECT_EQ(client.get(kUrl, "").code, 200);
  const http_helper copy = client;
  EXPECT_EQ(copy.post(kUrl, "2", "").code, 200);
  // The development server closes a connection that stayed idle for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const http_response after = client.post(kUrl, "3", "");
  EXPECT_EQ(after.code, 200);
  EXPECT_EQ(after.body, "accepted");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]->remote_port, requests[0]->remote_port);
  EXPECT_EQ(requests[2]->remote_port, requests[0]->remote_port);
  EXPECT_NE(requests[3]->remote_port, requests[0]->remote_port);
  EXPECT_EQ(requests[3]->body, "3");
  EXPECT_EQ(requests[3]->header("Content-Type"), "application/json");
}

}  // namespace
