// The controller's HTTPS and WebSocket client over Boost.Beast and OpenSSL. Each HTTPS request
// runs on an io_context of its own with one deadline for the whole exchange. The WebSocket runs
// on its own io_context too, driven only from `poll`, `flush` and `close` on the owner's thread,
// so its state needs no lock.
#include "controller/net.hpp"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>

namespace zelvo::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Every local failure of connecting, TLS, I/O or parsing is reported as this one code.
constexpr std::string_view kNetwork = code::machine_network_unavailable;
constexpr std::size_t kMaxHttpHeader = 8192;
// Messages held for the owner before reading pauses, so a fast sender cannot grow memory.
constexpr std::size_t kMaxInbox = 256;
constexpr auto kCloseTimeout = std::chrono::seconds(2);

// The time left before the deadline, clamped to zero once it has passed.
std::chrono::steady_clock::duration until(Instant deadline) {
  const auto left = deadline - real_clock().now();
  return left > Duration::zero() ? left : Duration::zero();
}

// TLS 1.2 or later, the server verified against the CA file.
Result<std::shared_ptr<ssl::context>> tls_context(const ServerEndpoint& server) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
    return fail(kNetwork);
  beast::error_code ec;
  context->load_verify_file(server.ca_file.string(), ec);
  if (ec) return fail(kNetwork);
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(kNetwork);
  return context;
}

// SNI and the name the certificate must carry.
bool set_server_name(SSL* ssl, const std::string& host_name) {
  return SSL_set_tlsext_host_name(ssl, host_name.c_str()) == 1 &&
         SSL_set1_host(ssl, host_name.c_str()) == 1;
}

// Only an IPv4 literal is accepted, with no name lookup, and port zero is refused.
Result<tcp::endpoint> endpoint_of(const ServerEndpoint& server) {
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(server.address, ec);
  if (ec || server.port == 0) return fail(kNetwork);
  return tcp::endpoint(address, server.port);
}

// A server code: lower-case letters and '_', as every refusal of the server is written.
bool is_code(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
  });
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_address_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string address(text.substr(0, colon));
  beast::error_code ec;
  asio::ip::make_address_v4(address, ec);
  if (ec) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || digits.size() > 5 || error != std::errc() ||
      end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  return std::pair{address, static_cast<std::uint16_t>(port)};
}

Result<json::Value> https_json(const ServerEndpoint& server, std::string_view method,
                               std::string_view target, std::string_view body, Duration timeout,
                               std::optional<std::string_view> bearer) {
  try {
    const auto verb = http::string_to_verb(method);
    auto endpoint = endpoint_of(server);
    auto context = tls_context(server);
    // The TLS context is built before the verb is checked, so all three results are tested
    // together.
    if (verb == http::verb::unknown || !endpoint || !context) return fail(kNetwork);
    asio::io_context ioc(1);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, **context);
    if (!set_server_name(stream.native_handle(), server.host_name)) return fail(kNetwork);

    // 11 is HTTP/1.1. With "Connection: close" each request uses a connection of its own.
    http::request<http::string_body> request{verb, std::string(target), 11};
    request.set(http::field::host, server.host_name);
    request.set(http::field::connection, "close");
    if (bearer) request.set(http::field::authorization, "Bearer " + std::string(*bearer));
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.body() = std::string(body);
    }
    // Sets Content-Length from the body, zero when the body is empty.
    request.prepare_payload();
    http::response_parser<http::string_body> parser;
    // Larger headers or bodies end the read with an error, which becomes a network failure.
    parser.header_limit(kMaxHttpHeader);
    parser.body_limit(kMaxHttpBody);
    beast::flat_buffer buffer;

    // One deadline for the whole exchange: it closes the socket, which ends every step.
    auto& socket = beast::get_lowest_layer(stream);
    socket.expires_after(timeout);
    // would_block is the value left when no step ever completed. Every step of the chain otherwise
    // stores its error. The handlers capture locals by reference, which holds because run()
    // returns only after the last one.
    beast::error_code result = asio::error::would_block;
    socket.async_connect(*endpoint, [&](beast::error_code ec) {
      if (ec) return void(result = ec);
      stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return void(result = ec);
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
          if (ec) return void(result = ec);
          http::async_read(stream, buffer, parser,
                           [&](beast::error_code ec, std::size_t) { result = ec; });
        });
      });
    });
    ioc.run();
    if (result) return fail(kNetwork);

    const auto& response = parser.get();
    const std::string& text = response.body();
    const unsigned status = response.result_int();
    if (status >= 200 && status < 300) {
      // A successful empty body reads as an empty object; any other body must be strict JSON.
      if (text.empty()) return json::Value(json::Object{});
      auto value = json::parse_strict(text);
      if (!value) return fail(kNetwork);
      return std::move(*value);
    }
    // A refusal passes the server's own code through when its body is {"error":"<code>"} and the
    // code has the expected form; anything else is a network failure.
    const auto value = json::parse_strict(text);
    const json::Object* object = value ? value->if_object() : nullptr;
    const json::Value* error = object ? object->if_contains("error") : nullptr;
    if (error != nullptr && error->is_string() && is_code(error->get_string()))
      return fail(std::string_view(error->get_string()));
    return fail(kNetwork);
  } catch (const std::exception&) {
    return fail(kNetwork);
  }
}

// The reading, writing and closing flags each mark one pending operation, so at most one read and
// one write are ever outstanding. Once failed is set, no new operation starts.
struct WssClient::Impl {
  explicit Impl(std::shared_ptr<ssl::context> context) : tls(std::move(context)), ws(ioc, *tls) {}

  void start_read() {
    // Reading pauses at kMaxInbox messages held; poll starts it again after handing them over.
    if (reading || failed || received.size() >= kMaxInbox) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t bytes) {
      reading = false;
      // Only text messages come from this server; anything else ends the connection.
      if (ec || !ws.got_text()) return void(failed = true);
      received_bytes += bytes;
      // Each message becomes one string, and the buffer is emptied for the next read.
      received.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      start_read();
    });
  }

  void start_write() {
    if (writing || failed || closing || outbox.empty()) return;
    writing = true;
    // The front string stays in the deque until its write completes, because the buffer points
    // into it; pushing to the back of a deque leaves it in place.
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      writing = false;
      if (ec) return void(failed = true);
      outbox.pop_front();
      start_write();
    });
  }

  // Runs the ready handlers, waiting at most `wait` for the first one.
  void run(Duration wait) {
    // restart is needed after run has stopped for lack of work. run_one_for waits for the first
    // handler, and poll then runs whatever else is ready without blocking.
    ioc.restart();
    if (wait > Duration::zero()) ioc.run_one_for(wait);
    ioc.restart();
    ioc.poll();
  }

  // Ends every operation still pending: closing the socket completes them at once.
  void abandon() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    failed = true;
    // Keeps running for up to 2 s until the pending handlers have cleared their flags; they
    // capture this and must not run after Impl is destroyed.
    const Instant deadline = real_clock().now() + kCloseTimeout;
    while ((reading || writing || closing) && real_clock().now() < deadline) run(milliseconds(10));
  }

  // Declaration order matters: ws is built from ioc and *tls, so both must exist first.
  std::shared_ptr<ssl::context> tls;
  asio::io_context ioc{1};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  std::vector<std::string> received;
  std::uint64_t received_bytes = 0;
  bool reading = false;
  bool writing = false;
  bool closing = false;
  bool failed = false;
};

WssClient::WssClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WssClient::~WssClient() {
  // Abandoning first means no handler is left to touch Impl once it is freed.
  if (impl_) impl_->abandon();
}

Result<std::unique_ptr<WssClient>> WssClient::connect(const ServerEndpoint& server,
                                                      std::string_view target, Duration timeout) {
  try {
    auto endpoint = endpoint_of(server);
    auto context = tls_context(server);
    if (!endpoint || !context) return fail(kNetwork);
    auto impl = std::make_unique<Impl>(*context);
    if (!set_server_name(impl->ws.next_layer().native_handle(), server.host_name))
      return fail(kNetwork);
    // A larger incoming message fails the read, which marks the connection failed.
    impl->ws.read_message_max(kMaxInboundMessage);
    // Each outgoing message goes out as one text frame.
    impl->ws.auto_fragment(false);
    impl->ws.text(true);

    // One deadline covers the whole setup: the socket's expiry limits connect and TLS, and the
    // WebSocket handshake gets only the time left.
    const Instant deadline = real_clock().now() + timeout;
    auto& socket = beast::get_lowest_layer(impl->ws);
    socket.expires_after(timeout);
    const std::string host = server.host_name;
    const std::string path(target);
    beast::error_code result = asio::error::would_block;
    socket.async_connect(*endpoint, [&](beast::error_code ec) {
      if (ec) return void(result = ec);
      // Acknowledgements and pings are small: without this they wait for the peer's delayed
      // acknowledgement of the last large message.
      socket.socket().set_option(tcp::no_delay(true), ec);
      impl->ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return void(result = ec);
        // From here the WebSocket's own time-outs apply.
        socket.expires_never();
        websocket::stream_base::timeout limits{};
        // For example, with a 5 s timeout and 1.2 s spent on connect and TLS, the WebSocket
        // handshake gets 3.8 s.
        limits.handshake_timeout = until(deadline);
        // No idle timeout and no keep-alive pings: a quiet connection stays open until the owner
        // closes it.
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        impl->ws.set_option(limits);
        impl->ws.async_handshake(host, path, [&](beast::error_code ec) { result = ec; });
      });
    });
    // run returns when the connect-to-handshake chain has finished, since nothing else is queued
    // yet.
    impl->ioc.run();
    if (result) return fail(kNetwork);
    // The close handshake gets its own short limit.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    impl->ws.set_option(limits);
    return std::unique_ptr<WssClient>(new WssClient(std::move(impl)));
  } catch (const std::exception&) {
    return fail(kNetwork);
  }
}

void WssClient::send(std::string text) {
  // Only queues the text; nothing is written until poll, flush or close runs the io_context.
  impl_->outbox.push_back(std::move(text));
}

// Starts reading and writing, and waits up to `wait` only when no message is held already. The
// messages are appended to `inbox`, and reading restarts now that room is free.
Status WssClient::poll(Duration wait, std::vector<std::string>& inbox) {
  Impl& s = *impl_;
  s.start_read();
  s.start_write();
  s.run(s.received.empty() ? wait : Duration::zero());
  const bool got = !s.received.empty();
  for (auto& message : s.received) inbox.push_back(std::move(message));
  s.received.clear();
  s.start_read();
  // Failure is reported only when this call delivered nothing. The last messages before a drop
  // still reach the owner, and the next poll reports the failure.
  if (s.failed && !got) return fail(kNetwork);
  return {};
}

// Runs writes in steps of at most 10 ms until the queue is empty, the connection fails or the
// timeout passes. True means everything queued was written.
bool WssClient::flush(Duration timeout) {
  Impl& s = *impl_;
  const Instant deadline = real_clock().now() + timeout;
  s.start_write();
  while (!s.failed && (s.writing || !s.outbox.empty()) && real_clock().now() < deadline) {
    s.run(std::min<Duration>(until(deadline), milliseconds(10)));
    s.start_write();
  }
  return s.outbox.empty() && !s.writing;
}

// Sends a normal close frame and waits, within the timeout, for it and any pending read or write
// to finish. The socket is then abandoned either way; a connection already failed goes straight to
// abandoning.
void WssClient::close(Duration timeout) {
  Impl& s = *impl_;
  if (!s.failed && !s.closing) {
    s.closing = true;
    s.ws.async_close(websocket::close_code::normal, [&s](beast::error_code) { s.closing = false; });
    const Instant deadline = real_clock().now() + timeout;
    while ((s.closing || s.reading || s.writing) && real_clock().now() < deadline)
      s.run(std::min<Duration>(until(deadline), milliseconds(10)));
  }
  s.abandon();
}

// The total size of all messages received so far, counted as each read completes.
std::uint64_t WssClient::bytes_received() const noexcept {
  return impl_->received_bytes;
}

}  // namespace zelvo::controller
