// Linux stand-in of the WinHTTP client over Boost.Beast and OpenSSL (see platform/http.hpp for the
// network file that resolves host names and names the trusted CA).
//
// A request runs its I/O on an io_context of its own, driven by the calling thread, with the
// session's time-outs as deadlines on each step (connect, TLS handshake, send, each receive). Once
// upgraded to a WebSocket, the connection moves to a WebSocket handle on which one thread may send
// while another waits in a receive, as WinHTTP allows. There is no I/O thread: each call drives its
// own operation on the calling thread (see `WebSocketState`), so a send costs no hand-over to
// another thread and back, and the TLS stream is still never touched by two threads at once.
#include "platform/http.hpp"

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/posix/unique_fd.hpp"
#include "platform/refusals.hpp"

namespace zelvo::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// The TCP stream under the TLS layer, counting the socket reads and writes in flight. A thread
// that waits for a WebSocket operation to progress waits for exactly what they need: the socket
// readable while a read is in flight, writable while a write is. The counts change only where the
// stream's handlers run (see `WebSocketState`).
class WatchedStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = next_layer_type::socket_type;
  using executor_type = next_layer_type::executor_type;

  explicit WatchedStream(asio::io_context& ioc) : next_(ioc) {}

  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ++reads_;
    next_.async_read_some(buffers, [this, h = std::forward<Handler>(handler)](
                                       beast::error_code ec, std::size_t n) mutable {
      --reads_;
      std::move(h)(ec, n);
    });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    ++writes_;
    next_.async_write_some(buffers, [this, h = std::forward<Handler>(handler)](
                                        beast::error_code ec, std::size_t n) mutable {
      --writes_;
      std::move(h)(ec, n);
    });
  }

  // poll(2) events the socket operations in flight wait for.
  short interest() const noexcept {
    return static_cast<short>((reads_ > 0 ? POLLIN : 0) | (writes_ > 0 ? POLLOUT : 0));
  }

 private:
  next_layer_type next_;
  int reads_ = 0;
  int writes_ = 0;
};

// The closing handshake of the TLS layer ends on the TCP stream underneath.
template <class Handler>
void async_teardown(beast::role_type role, WatchedStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<beast::ssl_stream<WatchedStream>>;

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

  beast::ssl_stream<WatchedStream>& tls_stream() { return ws.next_layer(); }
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

// An upgraded connection, used by one sending and one receiving thread at once (and closed from
// either). Each call drives its own operation on the calling thread:
//
// - `engine` is held by whichever thread starts an operation on the stream or runs the stream's
//   completion handlers (`io_context::poll`, which never blocks). Everything that touches the TLS
//   stream, the WebSocket state or the socket's operations happens under it, so the OpenSSL
//   stream is never read and written by two threads at once. It is never held while waiting.
// - A caller whose operation is not complete waits outside the lock, in poll(2), for what the
//   socket operations in flight need (`WatchedStream::interest`) and for its own wake-up event.
//   Handlers may run on either thread: the thread that ran them wakes the other when that one's
//   operation completed or when the socket readiness it waits for is no longer the right one (a
//   read parked behind a write, for instance, needs the write to finish, not the socket).
struct WebSocketState {
  explicit WebSocketState(std::unique_ptr<Wire> w, int send_ms)
      : wire(std::move(w)), work(asio::make_work_guard(wire->ioc)), send_timeout_ms(send_ms) {
    wire->ioc.restart();
    socket_fd = wire->tcp_layer().socket().native_handle();
    for (Waiter* w : {&sender, &receiver}) {
      w->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!w->event.valid()) throw std::system_error(errno, std::generic_category());
    }
  }
  ~WebSocketState() {
    // Both callers are gone (see platform/http.hpp): no operation is in flight any more.
    websocket_close(*this);
    work.reset();
  }

  struct Outcome {
    beast::error_code ec;
    std::size_t bytes = 0;
    bool text = false;
    bool message_done = false;
  };

  // One kind of caller (sending or receiving) and what it waits for.
  struct Waiter {
    std::mutex turn;  // one caller of this kind at a time
    posix::UniqueFd event;
    // Under `engine`:
    bool waiting = false;  // between leaving `engine` to wait and taking it again
    short events = 0;      // the socket readiness it waits for meanwhile
    const bool* done = nullptr;
  };

  // Runs the completion handlers that are ready, and wakes `other` when it should look again.
  void run_ready(Waiter& other) {
    if (wire->ioc.poll() == 0) return;
    if (other.waiting &&
        ((other.done != nullptr && *other.done) || other.events != stream().interest())) {
      other.waiting = false;
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(other.event.get(), &one, sizeof one);
    }
  }

  WatchedStream& stream() { return wire->ws.next_layer().next_layer(); }

  // Shuts the socket down and cancels what is in flight; the cancelled operations complete with
  // an error the next time handlers run. The descriptor stays open until the handle goes, so a
  // thread still waiting on it never waits on a reused number.
  void shut_down() {
    beast::error_code ignored;
    auto& socket = wire->tcp_layer().socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
  }

  // Waits for the socket or the wake-up event; false when `deadline` passed first.
  bool wait(Waiter& self, short events,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
    pollfd fds[2] = {{self.event.get(), POLLIN, 0}, {socket_fd, events, 0}};
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      const int ready = ::poll(fds, events != 0 ? 2 : 1, timeout);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;  // looked at again under the lock
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(self.event.get(), &count, sizeof count);
    return true;
  }

  // Starts `op` and drives it to completion on this thread. A time-out closes the connection and
  // still waits for the operation, since it may be writing into the caller's buffer.
  template <class Op>
  Outcome drive(Waiter& self, Waiter& other, Op&& op, int timeout_ms) {
    std::lock_guard turn(self.turn);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout_ms > 0)
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Outcome outcome;
    bool done = false;
    std::unique_lock lock(engine);
    if (closed.load()) return {asio::error::operation_aborted};
    self.done = &done;
    op([this, &outcome, &done](beast::error_code ec, std::size_t n) {
      outcome = {ec, n, wire->ws.got_text(), wire->ws.is_message_done()};
      done = true;
    });
    for (;;) {
      run_ready(other);
      if (done) break;
      const short events = stream().interest();
      self.waiting = true;
      self.events = events;
      lock.unlock();
      const bool in_time = wait(self, events, deadline);
      lock.lock();
      self.waiting = false;
      if (!in_time) {
        deadline.reset();
        if (!closed.exchange(true)) shut_down();
      }
    }
    self.done = nullptr;
    return outcome;
  }

  std::unique_ptr<Wire> wire;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::mutex engine;
  int socket_fd = -1;
  Waiter sender;
  Waiter receiver;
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
  if (!valid_http_access_type(access_type)) return nullptr;
  auto session = HttpSession(new HttpSessionState);
  session->user_agent = std::string(user_agent);
  return session;
}

bool http_set_timeouts(HttpSessionState& session, int resolve_ms, int connect_ms, int send_ms,
                       int receive_ms) {
  if (!valid_http_timeouts(resolve_ms, connect_ms, send_ms, receive_ms)) return false;
  session.timeouts = {resolve_ms, connect_ms, send_ms, receive_ms};
  return true;
}

bool http_set_session_option(HttpSessionState& session, std::uint32_t option, std::uint32_t value) {
  if (!http_session_option_supported(option)) return false;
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
  if (!valid_http_request(method, path, flags)) return nullptr;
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
  if (!valid_websocket_option(option, value)) return false;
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
  const auto outcome = socket.drive(
      socket.sender, socket.receiver,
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
  const auto outcome = socket.drive(
      socket.receiver, socket.sender,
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
  std::lock_guard lock(socket.engine);
  socket.shut_down();
  // Whoever waits looks again: its operation completes with the cancellation.
  const std::uint64_t one = 1;
  for (auto* waiter : {&socket.sender, &socket.receiver}) {
    if (!waiter->waiting) continue;
    waiter->waiting = false;
    [[maybe_unused]] const auto written = ::write(waiter->event.get(), &one, sizeof one);
  }
}

}  // namespace zelvo::platform
