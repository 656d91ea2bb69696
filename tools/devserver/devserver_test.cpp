// The development server, run as its own process, against clients that break the rules: it
// refuses them with its error shape or closes them, and keeps serving everyone else.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fstream>

#include "scripted_server.hpp"

namespace zelvo::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kHost = "api.zelvo.app";

class BadClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0);
    std::ifstream in(root_.path() / "ca.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tls_.add_certificate_authority(asio::buffer(pem));
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), server_.port()}; }

  // A verified TLS stream to the server.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> connect() {
    auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc_, tls_);
    SSL_set_tlsext_host_name(stream->native_handle(), kHost);
    SSL_set1_host(stream->native_handle(), kHost);
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(*stream).connect(endpoint());
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
  }

  // Sends raw bytes over TLS and reads one response (status 0 when the server just closed).
  std::pair<unsigned, std::string> exchange(std::string_view raw) {
    auto stream = connect();
    beast::error_code ec;
    asio::write(*stream, asio::buffer(raw.data(), raw.size()), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(*stream, buffer, response, ec);
    if (ec) return {0, ""};
    return {response.result_int(), response.body()};
  }

  // A well-formed request still gets its answer.
  void still_serving() {
    const auto [status, body] = exchange(
        "POST /v2/devices/challenge HTTP/1.1\r\nHost: api.zelvo.app\r\nContent-Length: "
        "2\r\n\r\n{}");
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(body.find("zelvo:v2:device:") != std::string::npos) << body;
  }

  MachineRoot root_;
  DevServerProcess server_{ZELVO_BINARY_DIR "/tools/devserver/devserver", root_.path() / "ca.pem"};
  asio::io_context ioc_;
  asio::ssl::context tls_{asio::ssl::context::tlsv12_client};
};

TEST_F(BadClients, MalformedAndOversizedRequestsAreRefusedWithTheErrorShape) {
  struct Case {
    std::string raw;
    unsigned status;
    std::string body;
  };
  const std::string big_header = "X-Filler: " + std::string(9000, 'a') + "\r\n";
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, R"({"error":"invalid_request"})"},
      {"POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\n" + big_header + "\r\n", 431,
       R"({"error":"request_too_large"})"},
      {"POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n", 413,
       R"({"error":"request_too_large"})"},
      {"POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n{bad}", 400,
       R"({"error":"invalid_request"})"},
      {"POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]", 400,
       R"({"error":"invalid_request"})"},
      {"GET /v2/devices/challenge?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 404,
       R"({"error":"not_found"})"},
      {"DELETE /v2/logout HTTP/1.1\r\nHost: h\r\n\r\n", 404, R"({"error":"not_found"})"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = exchange(c.raw);
    EXPECT_EQ(status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(body, c.body) << c.raw.substr(0, 40);
  }
  still_serving();
}

// A client that sends its whole oversized body before it reads, and gives up on a failed send, gets
// the refusal: the server reads away the rest of the request instead of resetting the connection.
TEST_F(BadClients, AClientSendingAnOversizedBodyInFullReadsTheRefusal) {
  const std::string body(16 << 20, 'a');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 65536)
    chunked += "10000\r\n" + body.substr(at, 65536) + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string cases[] = {
      "POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const auto& raw : cases) {
    auto stream = connect();
    beast::error_code ec;
    asio::write(*stream, asio::buffer(raw), ec);
    ASSERT_FALSE(ec) << ec.message() << " " << raw.substr(0, 80);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(*stream, buffer, response, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), 413u);
    EXPECT_EQ(response.body(), R"({"error":"request_too_large"})");
  }
  still_serving();
}

TEST_F(BadClients, NonTlsBytesAndSilentClientsDoNotStopTheServer) {
  {
    tcp::socket raw(ioc_);
    raw.connect(endpoint());
    const std::string junk(4096, '\x16');
    beast::error_code ec;
    asio::write(raw, asio::buffer(junk), ec);
    char c;
    raw.read_some(asio::buffer(&c, 1), ec);  // the server drops the connection
    EXPECT_TRUE(ec);
  }
  tcp::socket silent(ioc_);
  silent.connect(endpoint());
  auto half_request = connect();
  asio::write(*half_request, asio::buffer(std::string("POST /v2/devices/challenge HTTP/1.1\r\n")));
  still_serving();
}

TEST(ScriptedServerTest, ASilentClientDoesNotHoldUpItsEnd) {
  auto server =
      ScriptedServer::start("api.zelvo.app", [](ScriptedConnection& c) { c.read_request(); });
  ASSERT_NE(server, nullptr);
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
  for (int i = 0; i < 500 && server->connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->connections(), 1);
  server.reset();  // its script waits in the TLS handshake for a client that says nothing
}

TEST_F(BadClients, SignalingSocketsThatBreakTheRulesAreClosed) {
  const auto open = [&] {
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(*connect()));
    beast::get_lowest_layer(*ws).expires_never();
    ws->handshake(kHost, "/v2/signaling");
    return ws;
  };
  const auto closed_after = [&](auto send) {
    auto ws = open();
    beast::error_code ec;
    send(*ws, ec);
    beast::flat_buffer buffer;
    ws->read(buffer, ec);
    return static_cast<bool>(ec);
  };
  EXPECT_TRUE(closed_after([](auto& ws, beast::error_code& ec) {
    ws.binary(true);
    ws.write(asio::buffer(std::string("{}")), ec);
  }));
  EXPECT_TRUE(closed_after([](auto& ws, beast::error_code& ec) {
    ws.write(asio::buffer(std::string("not json")), ec);
  }));
  EXPECT_TRUE(closed_after([](auto& ws, beast::error_code& ec) {
    ws.write(asio::buffer(std::string(R"({"type":"authenticate","ticket":"unknown"})")), ec);
  }));
  EXPECT_TRUE(closed_after([](auto& ws, beast::error_code& ec) {
    ws.write(asio::buffer(std::string(2'097'153, ' ')), ec);
  }));
  // An upgrade anywhere else is refused.
  auto stream = connect();
  websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(*stream);
  websocket::response_type response;
  beast::error_code ec;
  ws.handshake(response, kHost, "/v2/elsewhere", ec);
  EXPECT_EQ(response.result_int(), 404u);
  still_serving();
}

}  // namespace
}  // namespace zelvo::devserver
