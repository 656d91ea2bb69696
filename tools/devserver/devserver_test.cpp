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

#include <filesystem>
#include <fstream>

#include "scripted_server.hpp"

namespace zelvo::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Sent as the TLS server name, checked against the server certificate, and used as the WebSocket
// Host, so it has to match the name the devserver made its certificate for when started without
// --host.
constexpr const char* kHost = "api.zelvo.app";

// Each test gets its own temporary machine root and its own devserver child process, built before
// SetUp runs and torn down in reverse order, so the process is stopped before its folder is
// removed.
class BadClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero port means the child did not start or its first output line did not parse, and
    // nothing below could connect.
    ASSERT_NE(server_.port(), 0);
    // The devserver writes this file before it prints its port line, and the process constructor
    // waits for that line, so the file is complete by now.
    std::ifstream in(root_.path() / "ca.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tls_.add_certificate_authority(asio::buffer(pem));
    // With verify_peer, a handshake against a certificate that does not chain to this CA fails
    // instead of connecting.
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), server_.port()}; }

  // A verified TLS stream to the server.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> connect() {
    // The stream is heap-allocated so callers can keep it, move it into a WebSocket stream, or
    // drop it to close the connection.
    auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc_, tls_);
    SSL_set_tlsext_host_name(stream->native_handle(), kHost);
    // The first call sends the name in the handshake; the second makes certificate verification
    // also check that name, not just the chain.
    SSL_set1_host(stream->native_handle(), kHost);
    // This deadline covers the connect, the handshake and the later reads and writes, so a server
    // that never answers fails the test instead of hanging it.
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(*stream).connect(endpoint());
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
  }

  // Sends raw bytes over TLS and reads one response (status 0 when the server just closed).
  std::pair<unsigned, std::string> exchange(std::string_view raw) {
    // Each call opens a fresh connection, so earlier refusals cannot affect this one.
    auto stream = connect();
    beast::error_code ec;
    // A write error is ignored because a server that refuses early may close while bytes are still
    // going out; the read decides the outcome.
    asio::write(*stream, asio::buffer(raw.data(), raw.size()), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(*stream, buffer, response, ec);
    if (ec) return {0, ""};
    return {response.result_int(), response.body()};
  }

  // A well-formed request still gets its answer.
  void still_serving() {
    // Only a fixed prefix of the body is checked, not the whole body.
    const auto [status, body] = exchange(
        "POST /v2/devices/challenge HTTP/1.1\r\nHost: api.zelvo.app\r\nContent-Length: "
        "2\r\n\r\n{}");
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(body.find("zelvo:v2:device:") != std::string::npos) << body;
  }

  MachineRoot root_;
  // Declared after root_ so that folder exists when the child is started with its CA path inside
  // it.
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
  // About 9000 bytes in one header line; the case using it expects 431 before any body.
  const std::string big_header = "X-Filler: " + std::string(9000, 'a') + "\r\n";
  // Content-Length 65537 is one byte over 64 KiB and is refused from the header alone; {bad} is
  // not JSON and [] is JSON but not an object, both 400; a query string or an unknown route gives
  // 404.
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
    // The failure label is cut to 40 characters so the 9000-byte header case does not flood the
    // output.
    EXPECT_EQ(status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(body, c.body) << c.raw.substr(0, 40);
  }
  // Run after every refusal, to show none of them left the server unable to answer.
  still_serving();
}

// A client that sends its whole oversized body before it reads, and gives up on a failed send, gets
// the refusal: the server reads away the rest of the request instead of resetting the connection.
TEST_F(BadClients, AClientSendingAnOversizedBodyInFullReadsTheRefusal) {
  const std::string body(16 << 20, 'a');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 65536)
    chunked += "10000\r\n" + body.substr(at, 65536) + "\r\n";
  // The zero-size chunk and blank line end the chunked body.
  chunked += "0\r\n\r\n";
  const std::string cases[] = {
      "POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /v2/hosts/enroll HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const auto& raw : cases) {
    auto stream = connect();
    beast::error_code ec;
    // The whole request is written before anything is read; an error here means the server reset
    // the connection while the body was still being sent.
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
    // 4096 bytes that are not a TLS handshake, sent on a plain socket.
    const std::string junk(4096, '\x16');
    beast::error_code ec;
    asio::write(raw, asio::buffer(junk), ec);
    char c;
    raw.read_some(asio::buffer(&c, 1), ec);  // the server drops the connection
    EXPECT_TRUE(ec);
  }
  // These two stay open until the test ends: one never starts TLS, the other stops after the
  // request line, so the server must answer still_serving while both are waiting.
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
  // The count rises at accept, before the handshake, so it can reach 1 for a client that sends
  // nothing; waits up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && server->connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->connections(), 1);
  server.reset();  // its script waits in the TLS handshake for a client that says nothing
}

TEST_F(BadClients, SignalingSocketsThatBreakTheRulesAreClosed) {
  // The verified TLS stream is moved out of its unique_ptr into a WebSocket stream that owns it.
  const auto open = [&] {
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(*connect()));
    // The tcp_stream deadline from connect is turned off because the WebSocket layer now runs the
    // stream.
    beast::get_lowest_layer(*ws).expires_never();
    ws->handshake(kHost, "/v2/signaling");
    return ws;
  };
  // True when the read after send fails, which is how the server closing the socket shows; any
  // message arriving instead gives false.
  const auto closed_after = [&](auto send) {
    auto ws = open();
    beast::error_code ec;
    send(*ws, ec);
    beast::flat_buffer buffer;
    ws->read(buffer, ec);
    return static_cast<bool>(ec);
  };
  // A binary frame is closed even though its payload is valid JSON.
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
    // 2,097,153 bytes is one more than 2 MiB, in a single text message.
    ws.write(asio::buffer(std::string(2'097'153, ' ')), ec);
  }));
  // An upgrade anywhere else is refused.
  auto stream = connect();
  // The WebSocket stream only references the TLS stream, so a failed handshake still leaves the
  // response readable here.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(*stream);
  websocket::response_type response;
  beast::error_code ec;
  // The error is ignored: the refused upgrade fails, and only the status in response is checked.
  ws.handshake(response, kHost, "/v2/elsewhere", ec);
  EXPECT_EQ(response.result_int(), 404u);
  still_serving();
}

// The plain viewer listener: the viewer's files from its folder, the controller calls, nothing of
// the host's.
class ViewerPort : public ::testing::Test {
 protected:
  // Builds a viewer folder with each served file type plus cases that must be refused: an unlisted
  // type, a dotfile, a link leaving the folder, a link to the parent directory, and a link staying
  // inside that is served.
  static std::filesystem::path make_folder(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const fs::path dir = root / "viewer";
    fs::create_directories(dir / "js");
    const auto put = [&](const fs::path& name, std::string_view text) {
      std::ofstream(dir / name, std::ios::binary) << text;
    };
    put("index.html", "<!doctype html>");
    put("viewer.css", "body{}");
    put("js/app.js", "export {};");
    put("js/m.mjs", "export {};");
    put("js/app.js.map", "{}");
    put("data.json", "{}");
    put("icon.svg", "<svg/>");
    // The bytes are given with an explicit length, and binary mode writes them unchanged so the
    // body check below compares exactly.
    put("shot.png", std::string("\x89PNG\r\n", 6));
    put("notes.txt", "text");
    put(".hidden.json", "{}");
    std::ofstream(root / "outside.html") << "outside";
    // link-out points outside the folder, link-in points inside it, and up points at the parent
    // root, so paths through it reach outside.html.
    fs::create_symlink(root / "outside.html", dir / "link-out.html");
    fs::create_symlink(dir / "index.html", dir / "link-in.html");
    fs::create_symlink(root, dir / "up");
    return dir;
  }

  // Missing headers stay empty strings, and status stays 0 when the response could not be read.
  struct Answer {
    unsigned status = 0;
    std::string content_type;
    std::string location;
    std::string content_length;
    std::string body;
  };

  // One request over plain TCP; `target` is sent as it is.
  Answer ask(std::string_view method, std::string_view target, std::string_view extra = {}) {
    // A plain socket each time; target is written verbatim, so percent escapes and dot segments
    // reach the server without normalisation. extra must end in CRLF, and Connection: close ends
    // each exchange.
    tcp::socket socket(ioc_);
    socket.connect({asio::ip::address_v4::loopback(), server_.viewer_port()});
    std::string raw = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.viewer_port()) +
                      "\r\n" + std::string(extra) + "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(raw));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A HEAD response carries Content-Length but no body, so the parser is told not to wait for
    // one.
    parser.skip(method == "HEAD");
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return {};
    const auto& r = parser.get();
    return {r.result_int(), std::string(r[http::field::content_type]),
            std::string(r[http::field::location]), std::string(r[http::field::content_length]),
            r.body()};
  }

  MachineRoot root_;
  // Made between root_ and server_, because the child is started with this folder and cannot
  // listen without it.
  std::filesystem::path folder_ = make_folder(root_.path());
  // Viewer port 0 picks a free port, reported in the child's first line.
  DevServerProcess server_{ZELVO_BINARY_DIR "/tools/devserver/devserver",
                           root_.path() / "ca.pem",
                           {"--viewer-port", "0", "--viewer-dir", folder_.string()}};
  asio::io_context ioc_;
};

TEST_F(ViewerPort, ServesOnlyTheViewerFilesWithTheirTypes) {
  ASSERT_NE(server_.port(), 0);
  ASSERT_NE(server_.viewer_port(), 0);
  ASSERT_NE(server_.viewer_port(), server_.port());
  // %6a is an encoded lowercase j, so that target names js/app.js; link-in.html is served through
  // its in-folder symlink.
  const std::pair<std::string, std::string> files[] = {
      {"/viewer/", "text/html; charset=utf-8"},
      {"/viewer/?host=ab&input=1", "text/html; charset=utf-8"},
      {"/viewer/index.html", "text/html; charset=utf-8"},
      {"/viewer/link-in.html", "text/html; charset=utf-8"},
      {"/viewer/viewer.css", "text/css; charset=utf-8"},
      {"/viewer/js/app.js", "text/javascript; charset=utf-8"},
      {"/viewer/js/m.mjs", "text/javascript; charset=utf-8"},
      {"/viewer/js/app.js.map", "application/json"},
      {"/viewer/data.json", "application/json"},
      {"/viewer/icon.svg", "image/svg+xml"},
      {"/viewer/shot.png", "image/png"},
      {"/viewer/%6as/app.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& [target, type] : files) {
    const auto a = ask("GET", target);
    EXPECT_EQ(a.status, 200u) << target;
    EXPECT_EQ(a.content_type, type) << target;
    const auto h = ask("HEAD", target);
    EXPECT_EQ(h.status, 200u) << target;
    // HEAD must report the same Content-Length the GET body actually had.
    EXPECT_EQ(h.content_length, std::to_string(a.body.size())) << target;
  }
  EXPECT_EQ(ask("GET", "/viewer/shot.png").body, std::string("\x89PNG\r\n", 6));
  // A target missing the trailing slash is redirected with 308, keeping its query string.
  const auto redirect = ask("GET", "/viewer?host=ab");
  EXPECT_EQ(redirect.status, 308u);
  EXPECT_EQ(redirect.location, "/viewer/?host=ab");

  // Everything else is the same 404, whatever the spelling.
  const std::string refused[] = {
      "/viewer/../outside.html",
      "/viewer/%2e%2e/outside.html",
      "/viewer/%2E%2E%2Foutside.html",
      "/viewer/..%2foutside.html",
      "/viewer/js/..%5c..%5coutside.html",
      "/viewer/%5c..%5coutside.html",
      "/viewer/index.html%00.png",
      "/viewer/%00",
      "/viewer//etc/passwd.json",
      "/viewer/%2fetc/passwd.json",
      "/viewer/C:%5cWindows.html",
      "/viewer/link-out.html",
      "/viewer/up/outside.html",
      "/viewer/.hidden.json",
      "/viewer/./index.html",
      "/viewer/js/",
      "/viewer/js",
      "/viewer/notes.txt",
      "/viewer/missing.html",
      "/viewer/%zz.html",
      "/viewer/%4",
      "/viewer/" + std::string(2000, 'a') + ".html",
      "/viewerx/index.html",
      "/index.html",
      "/",
      "//viewer/index.html",
      "http://127.0.0.1/viewer/index.html",
  };
  // The refused targets cover encoded and raw dot segments, backslashes, NUL bytes, absolute
  // paths, escaping links, dotfiles, directories, unlisted types, bad escapes, an over-long name,
  // lookalike prefixes and an absolute-form target; all must get the same 404 body.
  for (const auto& target : refused) {
    const auto a = ask("GET", target);
    EXPECT_EQ(a.status, 404u) << target;
    EXPECT_EQ(a.body, R"({"error":"not_found"})") << target;
  }
  // Only GET and HEAD reach the files; other methods get 404, not 405.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"})
    EXPECT_EQ(ask(method, "/viewer/index.html").status, 404u) << method;
}

TEST_F(ViewerPort, CarriesControllerCallsButNoHostCallsAndOnlyItsOwnOrigin) {
  ASSERT_NE(server_.viewer_port(), 0);
  // A fresh server has no hosts, so the list is empty.
  const auto hosts = ask("GET", "/v2/controller/hosts");
  EXPECT_EQ(hosts.status, 200u);
  EXPECT_EQ(hosts.body, R"({"hosts":[]})");
  const std::string body = R"({"identityName":"a","ownerName":"b"})";
  {
    tcp::socket socket(ioc_);
    socket.connect({asio::ip::address_v4::loopback(), server_.viewer_port()});
    // 11 is HTTP/1.1; the Origin is the viewer listener's own, which the Origin checks further
    // down accept.
    http::request<http::string_body> request(http::verb::post, "/v2/controller/enrollment-tickets",
                                             11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(server_.viewer_port()));
    request.set(http::field::origin, "http://127.0.0.1:" + std::to_string(server_.viewer_port()));
    request.body() = body;
    // Sets Content-Length from the body.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_NE(response.body().find("\"ticket\""), std::string::npos) << response.body();
  }
  // Host-side calls are not routed here; the last path would become /v2/logout after dot-segment
  // removal and must also be refused.
  for (const char* call : {"/v2/devices/challenge", "/v2/hosts/refresh", "/v2/logout",
                           "/v2/signaling-ticket", "/v2/presence", "/v2/controller/../logout"})
    EXPECT_EQ(ask("POST", call, "Content-Length: 0\r\n").status, 404u) << call;
  EXPECT_EQ(ask("GET", "/v2/hosts/grants").status, 404u);

  // Another site's page, or a name of another site resolved to this address, is refused.
  EXPECT_EQ(ask("GET", "/v2/controller/hosts", "Origin: http://example.com\r\n").status, 403u);
  // Origin null is refused even for a static file.
  EXPECT_EQ(ask("GET", "/viewer/", "Origin: null\r\n").status, 403u);
  {
    tcp::socket socket(ioc_);
    socket.connect({asio::ip::address_v4::loopback(), server_.viewer_port()});
    // No Origin header here: the Host names another site, which alone is enough for 403.
    asio::write(socket,
                asio::buffer(std::string(
                    "GET /v2/controller/hosts HTTP/1.1\r\nHost: rebound.example:80\r\n\r\n")));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 403u);
  }

  // Only the controller's WebSocket: the host's signaling socket is not upgraded here.
  const auto upgrade = [&](const std::string& target) {
    // A plain-TCP upgrade that returns the handshake's status whether or not the handshake
    // succeeded.
    tcp::socket socket(ioc_);
    socket.connect({asio::ip::address_v4::loopback(), server_.viewer_port()});
    websocket::stream<tcp::socket&> ws(socket);
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(server_.viewer_port()), target, ec);
    return response.result_int();
  };
  EXPECT_EQ(upgrade("/v2/signaling"), 404u);
  // The controller path is upgraded with 101 even for a session id that then gets closed.
  EXPECT_EQ(upgrade("/v2/controller/sessions/00000000-0000-4000-8000-000000000000/signaling"),
            101u);  // accepted, then closed: no such grant
  // The TLS port is as it was.
  EXPECT_NE(server_.port(), 0);
}

}  // namespace
}  // namespace zelvo::devserver
