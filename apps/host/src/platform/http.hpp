// Platform calls of the HTTPS and WebSocket client (WinHTTP).
//
// One call per WinHTTP call. Handles own what they opened: destroying a handle is
// `WinHttpCloseHandle`. Every call reports failure the way WinHTTP does (a false result or an empty
// handle); the caller maps it to its code.
//
// The WebSocket handle is the one object two threads use at once: one thread may send while
// another receives, and `websocket_close` may be called from either to abort the connection and
// unblock a waiting receive. The handle's memory is released only when its owner destroys it,
// after both threads are done with it.
//
// Linux stand-in (posix/http.cpp): Boost.Beast over OpenSSL, TLS 1.2 only, the peer's certificate
// and host name verified. Host names are resolved through the simulated machine's network file
// `system/network` under ZELVO_MACHINE_ROOT, which also names the trusted certificate authority:
//
//   # comment lines and blank lines are ignored
//   server <host name> <IPv4 address>:<port>     the address used for that host name, any port
//   trust <PEM file>                               trusted CA bundle (absolute, or relative to the
//                                                  machine root); without it, the system's default
//
// A host name that the file does not list does not resolve: the stand-in never asks DNS, so a test
// cannot reach beyond the machine. The port in the file replaces the one given to `http_connect`.
//
// Windows (win32/http.cpp): the system's name resolution and the machine's trusted roots, checked
// by WinHTTP before a request leaves; a private CA is trusted by installing it in the machine's
// "Root" store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/common/bytes.hpp"

namespace zelvo::platform {

// Values of the WinHTTP constants the callers pass.
inline constexpr std::uint32_t kWinHttpAccessTypeAutomaticProxy = 4;
inline constexpr std::uint32_t kWinHttpFlagSecure = 0x00800000;
inline constexpr std::uint32_t kWinHttpOptionReceiveTimeout = 6;
inline constexpr std::uint32_t kWinHttpOptionDisableFeature = 63;
inline constexpr std::uint32_t kWinHttpOptionSecureProtocols = 84;
inline constexpr std::uint32_t kWinHttpOptionRedirectPolicy = 88;
inline constexpr std::uint32_t kWinHttpOptionUpgradeToWebSocket = 114;
inline constexpr std::uint32_t kWinHttpFlagSecureProtocolTls12 = 0x00000800;
inline constexpr std::uint32_t kWinHttpRedirectPolicyNever = 0;
// WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION.
inline constexpr std::uint32_t kWinHttpDisableCookiesRedirectsAuthentication = 7;
// WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER.
inline constexpr std::uint32_t kWinHttpQueryStatusCodeNumber = 0x20000013;

// WINHTTP_WEB_SOCKET_BUFFER_TYPE.
enum class WebSocketBufferType : std::uint32_t {
  binary_message = 0,
  binary_fragment = 1,
  utf8_message = 2,
  utf8_fragment = 3,
  close = 4,
};

struct HttpSessionState;
struct HttpConnectState;
struct HttpRequestState;
struct WebSocketState;

struct HttpHandleDeleter {
  void operator()(HttpSessionState* p) const noexcept;
  void operator()(HttpConnectState* p) const noexcept;
  void operator()(HttpRequestState* p) const noexcept;
  void operator()(WebSocketState* p) const noexcept;
};
using HttpSession = std::unique_ptr<HttpSessionState, HttpHandleDeleter>;
using HttpConnect = std::unique_ptr<HttpConnectState, HttpHandleDeleter>;
using HttpRequest = std::unique_ptr<HttpRequestState, HttpHandleDeleter>;
using WebSocket = std::unique_ptr<WebSocketState, HttpHandleDeleter>;

// `WinHttpOpen(user_agent, access_type, no proxy, no bypass, flags 0)`: synchronous session.
HttpSession http_open(std::string_view user_agent, std::uint32_t access_type);

// `WinHttpSetTimeouts`, in milliseconds.
bool http_set_timeouts(HttpSessionState& session, int resolve_ms, int connect_ms, int send_ms,
                       int receive_ms);

// `WinHttpSetOption` on a session with a 32-bit value (secure protocols).
bool http_set_session_option(HttpSessionState& session, std::uint32_t option, std::uint32_t value);

// `WinHttpConnect`: names the server; no network activity yet.
HttpConnect http_connect(HttpSessionState& session, std::string_view host, std::uint16_t port);

// `WinHttpOpenRequest(method, path, default version, no referrer, default accept types, flags)`.
HttpRequest http_open_request(HttpConnectState& connect, std::string_view method,
                              std::string_view path, std::uint32_t flags);

// `WinHttpSetOption` on a request: with a 32-bit value, or with no buffer and length 0 (the
// WebSocket upgrade option).
bool http_set_request_option(HttpRequestState& request, std::uint32_t option,
                             std::optional<std::uint32_t> value);

// `WinHttpSendRequest(headers, exact length, body, body length, body length, context 0)`. The
// header block is "Name: value" lines, each ending in CR LF.
bool http_send_request(HttpRequestState& request, std::u16string_view headers, ByteView body);

// `WinHttpReceiveResponse`: waits for the response headers.
bool http_receive_response(HttpRequestState& request);

// `WinHttpQueryHeaders` with `kWinHttpQueryStatusCodeNumber` into a 4-byte number.
std::optional<std::uint32_t> http_query_status_code(HttpRequestState& request);

// `WinHttpReadData`: reads up to `buffer.size()` bytes of the body; 0 at its end; nullopt on
// failure.
std::optional<std::size_t> http_read_data(HttpRequestState& request,
                                          std::span<std::uint8_t> buffer);

// `WinHttpWebSocketCompleteUpgrade`: an empty handle when the upgrade did not happen.
WebSocket http_websocket_complete_upgrade(HttpRequestState& request);

// `WinHttpSetOption` on a WebSocket handle with a 32-bit value; the receive time-out 0 means that
// receives wait without limit.
bool websocket_set_option(WebSocketState& socket, std::uint32_t option, std::uint32_t value);

// `WinHttpWebSocketSend`: one message or fragment of the given type.
bool websocket_send(WebSocketState& socket, WebSocketBufferType type, ByteView data);

// `WinHttpWebSocketReceive`: up to `buffer.size()` bytes of the current message and what they are.
struct WebSocketReceived {
  std::size_t bytes = 0;
  WebSocketBufferType type = WebSocketBufferType::close;
};
std::optional<WebSocketReceived> websocket_receive(WebSocketState& socket,
                                                   std::span<std::uint8_t> buffer);

// `WinHttpCloseHandle` on a WebSocket handle while another thread may be inside a call on it: the
// connection is aborted, a waiting receive returns with failure, later calls fail. Safe to call
// from any thread; the handle's memory stays until its owner destroys it.
void websocket_close(WebSocketState& socket) noexcept;

}  // namespace zelvo::platform
