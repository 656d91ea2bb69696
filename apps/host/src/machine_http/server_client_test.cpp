// The HTTPS JSON client against a scripted TLS server on loopback that breaks the rules on purpose.
#include "machine_http/server_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "scripted_server.hpp"

namespace zelvo::machine_http {
namespace {

using devserver::MachineRoot;
using devserver::ScriptedConnection;
using devserver::ScriptedRequest;
using devserver::ScriptedServer;

// Builds a raw HTTP/1.1 answer whose Content-Length matches the body; `extra` holds further header
// lines, each ending in CRLF, placed before the blank line.
std::string response(unsigned status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// A JSON object {"a":"xxx…"} of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  // The frame {"a":""} is 8 bytes, so size - 8 x's make exactly `size` bytes; `size` must be at
  // least 8.
  return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
}

// Each test starts one scripted TLS server for kServerHost, routes the name to it under the
// server's own CA, and opens a client session to it.
class ServerClient : public ::testing::Test {
 protected:
  // Starts a scripted server that reads one request and answers with `raw` (or runs `script`).
  void serve(ScriptedServer::Script script) {
    // The server is started before routing because the port and CA come from it.
    server_ = ScriptedServer::start(kServerHost, std::move(script));
    ASSERT_NE(server_, nullptr);
    root_.route(kServerHost, server_->port(), server_->identity().ca_pem);
    auto session = open_server_session();
    ASSERT_TRUE(session.has_value());
    session_ = std::move(*session);
  }
  void answer(std::string raw) {
    // The script runs on the server's thread, so the request it reads is stored under the mutex
    // and read back through seen(); the raw answer is written even if no request was read.
    serve([this, raw](ScriptedConnection& c) {
      if (auto request = c.read_request()) {
        std::lock_guard lock(mutex_);
        seen_ = *request;
      }
      c.write(raw);
    });
  }
  Result<json::Value> post(std::string_view path, std::optional<std::string_view> bearer = {},
                           const json::Value* body = nullptr, Clock& clock = real_clock()) {
    return send_json_request(*session_.connection, "POST", path, bearer, body, clock);
  }
  ScriptedRequest seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  MachineRoot root_;
  std::unique_ptr<ScriptedServer> server_;
  ServerSession session_;
  std::mutex mutex_;
  ScriptedRequest seen_;
};

// The request must carry the JSON content type, the bearer, the fixed user agent and host, and a
// body with its keys sorted.
TEST_F(ServerClient, SendsTheFixedHeadersAndASortedBody) {
  answer(response(200, R"({"ok":true})"));
  const json::Value body = json::Object{{"zeta", 1}, {"alpha", "x"}};
  auto result = post("/v2/hosts/refresh", "tok_en-9", &body);
  ASSERT_TRUE(result.has_value()) << result.error().code();
  EXPECT_EQ(json::write(*result, json::KeyOrder::as_stored), R"({"ok":true})");
  const auto request = seen();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v2/hosts/refresh");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tok_en-9");
  EXPECT_EQ(request.headers.at("user-agent"), "ZelvoMachineHost/2");
  EXPECT_EQ(request.headers.at("host"), kServerHost);
  // The body was built with zeta before alpha; it goes out sorted.
  EXPECT_EQ(request.body, R"({"alpha":"x","zeta":1})");
}

TEST_F(ServerClient, BadPathsAndCredentialsAreRefusedBeforeAnyNetworkActivity) {
  answer(response(200, "{}"));
  // "/v2/" plus 157 bytes is 161, one over kMaxPathBytes.
  const std::string long_path = "/v2/" + std::string(157, 'a');  // 161 bytes
  struct Case {
    std::string path;
    std::optional<std::string> bearer;
  };
  // In order: a query, the wrong version, too long, too short, a fragment, a CRLF injection and an
  // invalid UTF-8 byte; then bearers containing "." or "=", an empty one and one of 513
  // characters.
  const Case cases[] = {
      {"/v2/hosts?x=1", {}},
      {"/v1/hosts/refresh", {}},
      {long_path, {}},
      {"/v2", {}},
      {"/v2/a#b", {}},
      {"/v2/a\r\nX: y", {}},
      {"/v2/a\xff", {}},
      {"/v2/ok", "abc.def"},
      {"/v2/ok", "abc=="},
      {"/v2/ok", ""},
      {"/v2/ok", std::string(513, 'a')},
  };
  for (const auto& c : cases) {
    auto result = post(c.path, c.bearer);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), code::machine_network_unavailable) << c.path;
  }
  // None of the cases reached the server.
  EXPECT_EQ(server_->connections(), 0);
  // The limits themselves are accepted.
  auto ok = post("/v2/" + std::string(156, 'a'), std::string(512, 'Z'));
  EXPECT_TRUE(ok.has_value());
}

TEST_F(ServerClient, AnswersMapToValuesOrCodes) {
  struct Case {
    std::string raw;
    std::optional<std::string> code;  // nullopt: success
  };
  // Among the cases: 204 with no body and a duplicate key are refused as not JSON; a 302 is not
  // followed and its body's code is returned; an error code with uppercase, a hyphen or a number
  // is replaced; 80 characters pass and 81 do not; an empty code is returned as is; and a chunked
  // body is reassembled.
  const Case cases[] = {
      {response(200, R"({"a":1})"), std::nullopt},
      {response(299, "[]"), std::nullopt},
      {response(204, ""), "machine_network_unavailable"},
      {response(200, "not json"), "machine_network_unavailable"},
      {response(200, R"({"a":1,"a":2})"), "machine_network_unavailable"},
      {response(302, "", "Location: https://elsewhere.example/v2/x\r\n"),
       "machine_network_unavailable"},
      {response(302, R"({"error":"moved_away"})", "Location: /v2/other\r\n"), "moved_away"},
      {response(500, R"({"error":"machine_enrollment_failed"})"), "machine_enrollment_failed"},
      {response(403, R"({"error":"Machine_failed"})"), "machine_network_unavailable"},
      {response(403, R"({"error":"machine-failed"})"), "machine_network_unavailable"},
      {response(403, R"({"error":7})"), "machine_network_unavailable"},
      {response(403, R"(["error"])"), "machine_network_unavailable"},
      {response(403, R"({"error":")" + std::string(80, 'e') + "\"}"), std::string(80, 'e')},
      {response(403, R"({"error":")" + std::string(81, 'e') + "\"}"),
       "machine_network_unavailable"},
      {response(500, R"({"error":""})"), ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n5\r\n\":[]}\r\n0\r\n\r\n",
       std::nullopt},
      {"garbage\r\n\r\n", "machine_network_unavailable"},
  };
  // Shared with the server thread, which answers each connection with the current case; the test
  // advances it only after that answer has been read.
  std::atomic<std::size_t> index = 0;
  serve([&](ScriptedConnection& c) {
    if (c.read_request()) c.write(cases[index].raw);
  });
  for (; index < std::size(cases); ++index) {
    auto result = post("/v2/x");
    if (!cases[index].code) {
      EXPECT_TRUE(result.has_value()) << index << ": " << result.error().code();
    } else {
      ASSERT_FALSE(result.has_value()) << index;
      EXPECT_EQ(result.error().code(), *cases[index].code) << index;
    }
  }
  // One connection per request: the redirects were not followed.
  EXPECT_EQ(server_->connections(), static_cast<int>(std::size(cases)));
}

// A request body of 8192 bytes is sent and one of 8193 is refused before connecting; an answer of
// 65536 bytes is taken and one of 65537 refused.
TEST_F(ServerClient, RequestAndResponseSizeLimits) {
  std::atomic<std::size_t> response_size = 0;
  serve([&](ScriptedConnection& c) {
    if (auto request = c.read_request()) {
      std::lock_guard lock(mutex_);
      seen_ = *request;
    }
    c.write(response(200, json_of_size(response_size.load())));
  });
  // A small answer while the request limits are being tested.
  response_size = 16;
  const auto exact = json::parse_strict(json_of_size(8192));
  auto sent = post("/v2/x", {}, &*exact);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(seen().body.size(), 8192u);
  const auto over = json::parse_strict(json_of_size(8193));
  const int before = server_->connections();
  EXPECT_EQ(post("/v2/x", {}, &*over).error(), code::machine_network_unavailable);
  // An unchanged connection count shows that the oversized body was refused before any request was
  // opened.
  EXPECT_EQ(server_->connections(), before);

  response_size = 65536;
  EXPECT_TRUE(post("/v2/x").has_value());
  response_size = 65537;
  EXPECT_EQ(post("/v2/x").error(), code::machine_network_unavailable);
}

// The server moves the test clock between the two parts of the body. Exactly 3 s passes, because
// the deadline check is strictly greater-than; 3 s plus 1 ms fails.
TEST_F(ServerClient, ABodyMustArriveWithinThreeSecondsOfTheHeaders) {
  TestClock clock;
  std::atomic<Duration> pause{};
  serve([&](ScriptedConnection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    // Let the client take the headers and note its deadline before the time moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.write("{\"a\":");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The clock moves while the client waits for the rest of the body, so the client compares the
    // moved time with its deadline after reading "12}".
    clock.advance(pause.load());
    c.write("12}");
  });
  pause = seconds(3);
  EXPECT_TRUE(post("/v2/x", {}, nullptr, clock).has_value());
  pause = seconds(3) + milliseconds(1);
  EXPECT_EQ(post("/v2/x", {}, nullptr, clock).error(), code::machine_network_unavailable);
}

TEST_F(ServerClient, EndlessChunkHeaderIsRefusedWithoutHoldingMemory) {
  // A chunk extension that never ends: the client must give up long before it has taken all.
  constexpr std::size_t kBlock = 64 * 1024;
  // The server offers up to 64 MiB in 64 KiB blocks of a chunk-size line that never ends, counting
  // what it manages to write; the test requires the client to have given up before half of it.
  constexpr std::size_t kOffered = 64u << 20;
  std::atomic<std::size_t> taken{0};
  serve([&](ScriptedConnection& c) {
    if (!c.read_request()) return;
    if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;")) return;
    const std::string block(kBlock, 'a');
    while (taken.load() < kOffered && c.write(block)) taken += kBlock;
  });
  EXPECT_EQ(post("/v2/x").error(), code::machine_network_unavailable);
  server_.reset();  // the script has ended
  EXPECT_LT(taken.load(), kOffered / 2);
}

// The second read_request blocks until the client drops the connection, so the post fails through
// the client's receive timeout.
TEST_F(ServerClient, ServerThatNeverAnswersTimesOut) {
  serve([](ScriptedConnection& c) {
    c.read_request();
    c.read_request();  // waits for the client to give up
  });
  EXPECT_EQ(post("/v2/x").error(), code::machine_network_unavailable);
}

// The route and trust are changed after the session opens, and each call follows the route in
// effect at that moment; only the right name under its own CA succeeds.
TEST(ServerClientTrust, TheServerIsVerifiedAgainstTheMachinesTrustAndHostName) {
  MachineRoot root;
  auto wrong_name = ScriptedServer::start("other.example", [](ScriptedConnection& c) {
    if (c.read_request()) c.respond(200, "{}");
  });
  auto right_name = ScriptedServer::start(kServerHost, [](ScriptedConnection& c) {
    if (c.read_request()) c.respond(200, "{}");
  });
  ASSERT_TRUE(wrong_name && right_name);
  auto session = open_server_session();
  ASSERT_TRUE(session.has_value());
  const auto call = [&] {
    return send_json_request(*session->connection, "POST", "/v2/x", std::nullopt, nullptr);
  };
  // A certificate for another name, even from the trusted CA.
  root.route(kServerHost, wrong_name->port(), wrong_name->identity().ca_pem);
  EXPECT_EQ(call().error(), code::machine_network_unavailable);
  // The right name under a CA the machine does not trust.
  root.route(kServerHost, right_name->port(), wrong_name->identity().ca_pem);
  EXPECT_EQ(call().error(), code::machine_network_unavailable);
  // No route for the server's name at all.
  std::filesystem::remove(root.path() / "system" / "network");
  EXPECT_EQ(call().error(), code::machine_network_unavailable);
  // The same session succeeds once the right route is back, so the earlier failures left it
  // usable.
  root.route(kServerHost, right_name->port(), right_name->identity().ca_pem);
  EXPECT_TRUE(call().has_value());
}

}  // namespace
}  // namespace zelvo::machine_http
