// Linux stand-in of the WinHTTP client over Boost.Beast and OpenSSL (see platform/http.hpp for the
// network file that resolves host names and names the trusted CA).
//
// A request runs its I/O on an io_context of its own, driven by the calling thread, with the
// session's time-outs as deadlines on each step (connect, TLS handshake, send, each receive). Once
// upgraded to a WebSocket, the connection moves to a WebSocket handle whose io_context runs on one
// internal thread, as WinHTTP's own I/O does: sends, receives and the close are posted to that
// thread, so one thread can send while another waits in a receive, and a close from any thread
// cancels the waiting receive.
#include "platform/http.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace zelvo::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

constexpr std::size_t kResponseBufferLimit = 96 * 1024;

struct Timeouts {
  int resolve_ms = 0;
  int connect_ms = 60'000;
  int send_ms = 30'000;
  int receive_ms = 30'000;
};

// What the simulated machine's network file says about one host name.
struct Route {
  tcp::endpoint endpoint;
  std::optional<std::filesystem::path> trust;
};

std::optional<tcp::endpoint> parse_address_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const std::string port_text(text.substr(colon + 1));
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(port_text);
  if (port == 0 || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Looks `host` up in `system/network` under the machine root; nullopt when it does not resolve.
std::optional<Route> resolve_route(std::string_view host) {
  const char* root = std::getenv("ZELVO_MACHINE_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  const std::filesystem::path machine_root(root);
  std::ifstream in(machine_root / "system" / "network");
  if (!in) return std::nullopt;
  std::optional<tcp::endpoint> endpoint;
  std::optional<std::filesystem::path> trust;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind.starts_with('#')) continue;
    if (kind == "server") {
      std::string name, address;
      if (!(words >> name >> address)) continue;
      if (name == host && !endpoint) endpoint = parse_address_port(address);
    } else if (kind == "trust") {
      std::string path;
      if (!(words >> path)) continue;
      std::filesystem::path p(path);
      trust = p.is_absolute() ? p : machine_root / p;
    }
  }
  if (!endpoint) return std::nullopt;
  return Route{*endpoint, trust};
}

std::chrono::milliseconds ms(int value) {
  return std::chrono::milliseconds(value <= 0 ? std::numeric_limits<int>::max() : value);
}

// The connection of one request: its own io_context, TLS context and stream. The stream is a
// WebSocket stream from the start so that an upgraded request keeps its connection as it is.
struct Wire {
  explicit Wire(std::shared_ptr<ssl::context> tls_context)
      : tls(std::move(tls_context)), ioc(1), ws(ioc, *tls) {}

  beast::ssl_stream<beast::tcp_stream>& tls_stream() { return ws.next_layer(); }
  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(ws); }

  // Runs the io_context on the calling thread until the started operation completes (deadlines are
  // set on the tcp_stream before).
  template <class Start>
  beast::error_code run(Start&& start, std::size_t* transferred = nullptr) {
    beast::error_code result = asio::error::would_block;
    std::size_t n = 0;
    start([&](beast::error_code ec, std::size_t bytes = 0) {
      result = ec;
      n = bytes;
    });
    ioc.restart();
    ioc.run();
    if (transferred != nullptr) *transferred = n;
    return result;
  }

  std::shared_ptr<ssl::context> tls;
  asio::io_context ioc;
  WsStream ws;
};

}  // namespace

struct HttpSessionState {
  std::string user_agent;
  Timeouts timeouts;
  std::uint32_t secure_protocols = 0;
};

struct HttpConnectState {
  std::string user_agent;
  const HttpSessionState* session = nullptr;
  std::string host;
  std::uint16_t port = 0;
};

struct HttpRequestState {
  const HttpConnectState* connect = nullptr;
  std::string method;
  std::string path;
  bool upgrade = false;
  bool sent = false;
  bool received = false;
  bool upgraded = false;
  bool failed = false;
  std::unique_ptr<Wire> wire;
  // Headers, chunk headers and trailers pass through here (the body goes to the caller's
  // buffer); the ceiling keeps an endless chunk header from growing it without end.
  beast::flat_buffer buffer{kResponseBufferLimit};
  std::optional<http::response_parser<http::buffer_body>> parser;
  websocket::response_type upgrade_response;
};

struct WebSocketState {
  explicit WebSocketState(std::unique_ptr<Wire> w, int send_ms)
      : wire(std::move(w)), work(asio::make_work_guard(wire->ioc)), send_timeout_ms(send_ms) {
    wire->ioc.restart();
    io = std::thread([this] { wire->ioc.run(); });
  }
  ~WebSocketState() {
    websocket_close(*this);
    work.reset();
    if (io.joinable()) io.join();
  }

  struct Outcome {
    beast::error_code ec;
    std::size_t bytes = 0;
    bool text = false;
    bool message_done = false;
  };

  // Posts `op` to the I/O thread and waits for its completion; a time-out closes the connection
  // and still waits, since the operation may be writing into the caller's buffer.
  template <class Op>
  Outcome call(Op&& op, int timeout_ms) {
    std::promise<Outcome> done;
    auto result = done.get_future();
    asio::post(wire->ioc, [this, &done, op = std::forward<Op>(op)]() mutable {
      if (closed.load()) {
        done.set_value({asio::error::operation_aborted});
        return;
      }
      op([this, &done](beast::error_code ec, std::size_t n) {
        // Read on the I/O thread, where the stream's state lives.
        done.set_value({ec, n, wire->ws.got_text(), wire->ws.is_message_done()});
      });
    });
    if (timeout_ms > 0 &&
        result.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::timeout)
      websocket_close(*this);
    return result.get();
  }

  std::unique_ptr<Wire> wire;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread io;
  std::atomic<bool> closed{false};
  std::atomic<int> receive_timeout_ms{0};
  int send_timeout_ms;
};

void HttpHandleDeleter::operator()(HttpSessionState* p) const noexcept {
  delete p;
}
void HttpHandleDeleter::operator()(HttpConnectState* p) const noexcept {
  delete p;
}
void HttpHandleDeleter::operator()(HttpRequestState* p) const noexcept {
  delete p;
}
void HttpHandleDeleter::operator()(WebSocketState* p) const noexcept {
  delete p;
}

HttpSession http_open(std::string_view user_agent, std::uint32_t access_type) {
  if (access_type != kWinHttpAccessTypeAutomaticProxy && access_type != 0 && access_type != 1)
    return nullptr;
  auto session = HttpSession(new HttpSessionState);
  session->user_agent = std::string(user_agent);
  return session;
}

bool http_set_timeouts(HttpSessionState& session, int resolve_ms, int connect_ms, int send_ms,
                       int receive_ms) {
  if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1) return false;
  session.timeouts = {resolve_ms, connect_ms, send_ms, receive_ms};
  return true;
}

bool http_set_session_option(HttpSessionState& session, std::uint32_t option, std::uint32_t value) {
  if (option != kWinHttpOptionSecureProtocols) return false;
  session.secure_protocols = value;
  return true;
}

HttpConnect http_connect(HttpSessionState& session, std::string_view host, std::uint16_t port) {
  if (host.empty()) return nullptr;
  auto connect = HttpConnect(new HttpConnectState);
  connect->session = &session;
  connect->host = std::string(host);
  connect->port = port;
  return connect;
}

HttpRequest http_open_request(HttpConnectState& connect, std::string_view method,
                              std::string_view path, std::uint32_t flags) {
  // The stand-in speaks only HTTPS.
  if ((flags & kWinHttpFlagSecure) == 0 || method.empty() || path.empty()) return nullptr;
  auto request = HttpRequest(new HttpRequestState);
  request->connect = &connect;
  request->method = std::string(method);
  request->path = std::string(path);
  return request;
}

bool http_set_request_option(HttpRequestState& request, std::uint32_t option,
                             std::optional<std::uint32_t> value) {
  switch (option) {
    case kWinHttpOptionUpgradeToWebSocket:
      if (value) return false;
      request.upgrade = true;
      return true;
    // Beast follows no redirects and keeps no cookies: both settings hold by construction.
    case kWinHttpOptionRedirectPolicy:
    case kWinHttpOptionDisableFeature:
      return value.has_value();
    default:
      return false;
  }
}

namespace {

// The header block back into name/value pairs; a malformed block fails the send.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_header_block(
    std::u16string_view block) {
  std::string text;
  text.reserve(block.size());
  for (char16_t c : block) {
    if (c > 0x7e || (c < 0x20 && c != u'\r' && c != u'\n')) return std::nullopt;
    text.push_back(static_cast<char>(c));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

std::shared_ptr<ssl::context> make_tls_context(const Route& route) {
  boost::system::error_code ec;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1)
    return nullptr;
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return nullptr;
  if (route.trust)
    tls->load_verify_file(route.trust->string(), ec);
  else
    tls->set_default_verify_paths(ec);
  if (ec) return nullptr;
  return tls;
}

bool connect_and_handshake(HttpRequestState& request) {
  const HttpConnectState& connect = *request.connect;
  const HttpSessionState& session = *connect.session;
  if (session.secure_protocols != kWinHttpFlagSecureProtocolTls12) return false;
  const auto route = resolve_route(connect.host);
  if (!route) return false;
  auto tls = make_tls_context(*route);
  if (!tls) return false;
  request.wire = std::make_unique<Wire>(std::move(tls));
  Wire& wire = *request.wire;
  SSL* ssl_handle = wire.tls_stream().native_handle();
  if (SSL_set_tlsext_host_name(ssl_handle, connect.host.c_str()) != 1 ||
      SSL_set1_host(ssl_handle, connect.host.c_str()) != 1)
    return false;
  wire.tcp_layer().expires_after(ms(session.timeouts.connect_ms));
  if (wire.run([&](auto handler) {
        wire.tcp_layer().async_connect(route->endpoint,
                                       [handler](beast::error_code ec) mutable { handler(ec); });
      }))
    return false;
  // Small messages (acknowledgements, pongs) must not wait for the peer's delayed acknowledgement:
  // with one frame in flight that wait would cap the frame rate.
  beast::error_code nodelay_ignored;
  wire.tcp_layer().socket().set_option(tcp::no_delay(true), nodelay_ignored);
  wire.tcp_layer().expires_after(ms(session.timeouts.send_ms) + ms(session.timeouts.receive_ms));
  return !wire.run([&](auto handler) {
    wire.tls_stream().async_handshake(ssl::stream_base::client,
                                      [handler](beast::error_code ec) mutable { handler(ec); });
  });
}

}  // namespace

bool http_send_request(HttpRequestState& request, std::u16string_view headers, ByteView body) {
  if (request.sent || request.failed) return false;
  request.sent = true;
  const auto header_lines = parse_header_block(headers);
  const auto verb = http::string_to_verb(request.method);
  if (!header_lines || verb == http::verb::unknown || !connect_and_handshake(request)) {
    request.failed = true;
    return false;
  }
  const HttpConnectState& connect = *request.connect;
  const Timeouts& timeouts = connect.session->timeouts;
  Wire& wire = *request.wire;
  const std::string user_agent = connect.session->user_agent;

  if (request.upgrade) {
    if (!body.empty() || verb != http::verb::get) {
      request.failed = true;
      return false;
    }
    wire.ws.set_option(websocket::stream_base::decorator(
        [lines = *header_lines, user_agent](websocket::request_type& req) {
          req.set(http::field::user_agent, user_agent);
          for (const auto& [name, value] : lines) req.set(name, value);
        }));
    // A refused upgrade is still a response: its status is what the caller asks for next.
    wire.tcp_layer().expires_after(ms(timeouts.send_ms) + ms(timeouts.receive_ms));
    const auto ec = wire.run([&](auto handler) {
      wire.ws.async_handshake(request.upgrade_response, connect.host, request.path,
                              [handler](beast::error_code e) mutable { handler(e); });
    });
    request.upgraded = !ec;
    if (ec && request.upgrade_response.result_int() == 0) {
      request.failed = true;
      return false;
    }
    return true;
  }

  http::request<http::vector_body<std::uint8_t>> req{verb, request.path, 11};
  req.set(http::field::host, connect.host);
  req.set(http::field::user_agent, user_agent);
  for (const auto& [name, value] : *header_lines) req.set(name, value);
  req.body().assign(body.begin(), body.end());
  req.prepare_payload();
  if (body.empty() && verb != http::verb::get) req.content_length(0);
  wire.tcp_layer().expires_after(ms(timeouts.send_ms));
  if (wire.run([&](auto handler) { http::async_write(wire.tls_stream(), req, handler); })) {
    request.failed = true;
    return false;
  }
  return true;
}

bool http_receive_response(HttpRequestState& request) {
  if (!request.sent || request.failed || request.received) return false;
  request.received = true;
  if (request.upgrade) return true;  // the handshake has read the response already
  Wire& wire = *request.wire;
  request.parser.emplace();
  request.parser->header_limit(16 * 1024);
  request.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (request.method == "HEAD") request.parser->skip(true);
  wire.tcp_layer().expires_after(ms(request.connect->session->timeouts.receive_ms));
  if (wire.run([&](auto handler) {
        http::async_read_header(wire.tls_stream(), request.buffer, *request.parser, handler);
      })) {
    request.failed = true;
    return false;
  }
  return true;
}

std::optional<std::uint32_t> http_query_status_code(HttpRequestState& request) {
  if (!request.received) return std::nullopt;
  if (request.upgrade) return request.upgrade_response.result_int();
  return request.parser->get().result_int();
}

std::optional<std::size_t> http_read_data(HttpRequestState& request,
                                          std::span<std::uint8_t> buffer) {
  if (!request.received || request.failed || request.upgrade) return std::nullopt;
  auto& parser = *request.parser;
  if (parser.is_done() || buffer.empty()) return 0;
  Wire& wire = *request.wire;
  auto& body = parser.get().body();
  body.data = buffer.data();
  body.size = buffer.size();
  body.more = true;
  while (body.size == buffer.size() && !parser.is_done()) {
    wire.tcp_layer().expires_after(ms(request.connect->session->timeouts.receive_ms));
    auto ec = wire.run([&](auto handler) {
      http::async_read_some(wire.tls_stream(), request.buffer, parser, handler);
    });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      request.failed = true;
      return std::nullopt;
    }
  }
  const std::size_t read = buffer.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  return read;
}

WebSocket http_websocket_complete_upgrade(HttpRequestState& request) {
  if (!request.upgrade || !request.upgraded || request.failed || !request.received || !request.wire)
    return nullptr;
  Wire& wire = *request.wire;
  // From here on the WebSocket's own settings bound its operations.
  wire.tcp_layer().expires_never();
  wire.ws.read_message_max(0);
  wire.ws.auto_fragment(false);
  // Masked frames go out in pieces of this size: one TLS record and one system call per 64 KiB
  // rather than per 4 KiB.
  wire.ws.write_buffer_bytes(64 * 1024);
  request.upgraded = false;
  try {
    return WebSocket(
        new WebSocketState(std::move(request.wire), request.connect->session->timeouts.send_ms));
  } catch (const std::system_error&) {
    // No thread for its I/O: the connection is dropped with the half-made state.
    return nullptr;
  }
}

bool websocket_set_option(WebSocketState& socket, std::uint32_t option, std::uint32_t value) {
  if (option != kWinHttpOptionReceiveTimeout || value > std::numeric_limits<int>::max())
    return false;
  socket.receive_timeout_ms.store(static_cast<int>(value));
  return true;
}

bool websocket_send(WebSocketState& socket, WebSocketBufferType type, ByteView data) {
  if (socket.closed.load()) return false;
  const bool text =
      type == WebSocketBufferType::utf8_message || type == WebSocketBufferType::utf8_fragment;
  const bool fin =
      type == WebSocketBufferType::utf8_message || type == WebSocketBufferType::binary_message;
  if (type == WebSocketBufferType::close) return false;
  const auto outcome = socket.call(
      [&socket, text, fin, data](auto done) {
        socket.wire->ws.text(text);
        socket.wire->ws.async_write_some(fin, asio::buffer(data.data(), data.size()),
                                         std::move(done));
      },
      socket.send_timeout_ms);
  return !outcome.ec;
}

std::optional<WebSocketReceived> websocket_receive(WebSocketState& socket,
                                                   std::span<std::uint8_t> buffer) {
  if (socket.closed.load() || buffer.empty()) return std::nullopt;
  const auto outcome = socket.call(
      [&socket, buffer](auto done) {
        socket.wire->ws.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                        std::move(done));
      },
      socket.receive_timeout_ms.load());
  if (outcome.ec == websocket::error::closed)
    return WebSocketReceived{0, WebSocketBufferType::close};
  if (outcome.ec) return std::nullopt;
  using enum WebSocketBufferType;
  if (outcome.text)
    return WebSocketReceived{outcome.bytes, outcome.message_done ? utf8_message : utf8_fragment};
  return WebSocketReceived{outcome.bytes, outcome.message_done ? binary_message : binary_fragment};
}

void websocket_close(WebSocketState& socket) noexcept {
  if (socket.closed.exchange(true)) return;
  asio::post(socket.wire->ioc, [&socket] {
    beast::error_code ignored;
    auto& tcp_layer = socket.wire->tcp_layer();
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer.close();
  });
}

}  // namespace zelvo::platform
