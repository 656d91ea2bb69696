// The HTTPS and WebSocket client over WinHTTP, in synchronous mode: each call is the WinHTTP call
// it names, and refuses what the Linux stand-in refuses (plain HTTP, unknown options, a malformed
// header block, a body or another verb on a WebSocket upgrade, a second send).
//
// Trust. The server is found through the system's name resolution and its certificate is checked
// by WinHTTP against the machine's trusted roots and the host name, before the request leaves;
// none of those checks is ever relaxed here. A deployment or a lab that runs its own server with a
// private CA names the server in its DNS (or the hosts file) and installs the CA in the machine's
// "Root" store (`certutil -addstore Root ca.pem`): this is the only way WinHTTP vets a private CA
// before sending. Relaxing WinHTTP's checks and verifying the certificate ourselves (an exclusive
// root store checked from the sending-request callback) would rest on closing the request handle
// from that callback to stop the request, and not every WinHTTP stops there: Wine's writes the
// request, bearer credential and body included, all the same. So the stand-in's network file has
// no counterpart here.
//
// Waits. The session's four time-outs bound every request call. A WebSocket's send is bounded by
// the session's send time-out, its receive by the time-out the caller sets (0: no limit, the
// connection being closed from another thread to end a waiting receive).
#include "platform/http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "platform/refusals.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

using win32::UniqueInternet;

namespace {

// The stand-in refuses response headers past this size; WinHTTP is told the same.
constexpr DWORD kMaxResponseHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxDword = std::numeric_limits<DWORD>::max();

bool set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
  return ::WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

}  // namespace

struct HttpSessionState {
  UniqueInternet handle;
  int send_timeout_ms = 30'000;
};

struct HttpConnectState {
  UniqueInternet handle;
  const HttpSessionState* session = nullptr;
};

struct HttpRequestState {
  UniqueInternet handle;
  const HttpConnectState* connect = nullptr;
  bool get = false;
  bool upgrade = false;
  bool sent = false;       // one send per request, as in the stand-in
  bool delivered = false;  // that send went out
};

// Used by one sending and one receiving thread at once and closed from either: the handle is taken,
// and marked closed, under `mutex`, which is never held across a call that may wait. A call that
// took the handle just before another thread closed it reaches WinHTTP with a closed handle and
// fails there.
struct WebSocketState {
  explicit WebSocketState(HINTERNET h) : handle(h) {}
  ~WebSocketState() { websocket_close(*this); }

  HINTERNET take() {
    std::lock_guard lock(mutex);
    return closed ? nullptr : handle;
  }

  std::mutex mutex;
  HINTERNET handle;
  bool closed = false;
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
  const auto agent = win32::to_wide(user_agent);
  if (!agent) return nullptr;
  UniqueInternet handle(::WinHttpOpen(agent->c_str(), access_type, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
  if (!handle) return nullptr;
  auto session = HttpSession(new HttpSessionState);
  session->handle = std::move(handle);
  return session;
}

bool http_set_timeouts(HttpSessionState& session, int resolve_ms, int connect_ms, int send_ms,
                       int receive_ms) {
  if (!valid_http_timeouts(resolve_ms, connect_ms, send_ms, receive_ms)) return false;
  if (::WinHttpSetTimeouts(session.handle.get(), resolve_ms, connect_ms, send_ms, receive_ms) ==
      FALSE)
    return false;
  session.send_timeout_ms = send_ms;
  return true;
}

bool http_set_session_option(HttpSessionState& session, std::uint32_t option, std::uint32_t value) {
  if (!http_session_option_supported(option)) return false;
  return set_dword_option(session.handle.get(), option, value);
}

HttpConnect http_connect(HttpSessionState& session, std::string_view host, std::uint16_t port) {
  if (host.empty()) return nullptr;
  const auto wide_host = win32::to_wide(host);
  if (!wide_host) return nullptr;
  UniqueInternet handle(::WinHttpConnect(session.handle.get(), wide_host->c_str(), port, 0));
  if (!handle) return nullptr;
  auto connect = HttpConnect(new HttpConnectState);
  connect->handle = std::move(handle);
  connect->session = &session;
  return connect;
}

HttpRequest http_open_request(HttpConnectState& connect, std::string_view method,
                              std::string_view path, std::uint32_t flags) {
  // HTTPS only, as the stand-in.
  if (!valid_http_request(method, path, flags)) return nullptr;
  const auto wide_method = win32::to_wide(method);
  const auto wide_path = win32::to_wide(path);
  if (!wide_method || !wide_path) return nullptr;
  UniqueInternet handle(::WinHttpOpenRequest(connect.handle.get(), wide_method->c_str(),
                                             wide_path->c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handle || !set_dword_option(handle.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE,
                                   kMaxResponseHeaderBytes))
    return nullptr;
  auto request = HttpRequest(new HttpRequestState);
  request->handle = std::move(handle);
  request->connect = &connect;
  request->get = method == "GET";
  return request;
}

bool http_set_request_option(HttpRequestState& request, std::uint32_t option,
                             std::optional<std::uint32_t> value) {
  switch (option) {
    case kWinHttpOptionUpgradeToWebSocket:
      if (value) return false;
      if (::WinHttpSetOption(request.handle.get(), option, nullptr, 0) == FALSE) return false;
      request.upgrade = true;
      return true;
    case kWinHttpOptionRedirectPolicy:
    case kWinHttpOptionDisableFeature:
      return value && set_dword_option(request.handle.get(), option, *value);
    default:
      return false;
  }
}

bool http_send_request(HttpRequestState& request, std::u16string_view headers, ByteView body) {
  if (request.sent) return false;
  request.sent = true;
  if (!parse_header_block(headers) || body.size() > kMaxDword) return false;
  if (request.upgrade && (!body.empty() || !request.get)) return false;
  // The block may carry a bearer credential: the copy handed to WinHTTP is wiped after the call.
  std::wstring block(headers.begin(), headers.end());
  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA
                            : const_cast<void*>(static_cast<const void*>(body.data()));
  const auto length = static_cast<DWORD>(body.size());
  const BOOL sent = ::WinHttpSendRequest(
      request.handle.get(), block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : block.c_str(),
      static_cast<DWORD>(block.size()), data, length, length, 0);
  ::SecureZeroMemory(block.data(), block.size() * sizeof(wchar_t));
  request.delivered = sent != FALSE;
  return request.delivered;
}

bool http_receive_response(HttpRequestState& request) {
  if (!request.delivered) return false;
  return ::WinHttpReceiveResponse(request.handle.get(), nullptr) != FALSE;
}

std::optional<std::uint32_t> http_query_status_code(HttpRequestState& request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (::WinHttpQueryHeaders(request.handle.get(), kWinHttpQueryStatusCodeNumber,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                            WINHTTP_NO_HEADER_INDEX) == FALSE)
    return std::nullopt;
  return status;
}

std::optional<std::size_t> http_read_data(HttpRequestState& request,
                                          std::span<std::uint8_t> buffer) {
  if (request.upgrade) return std::nullopt;
  if (buffer.empty()) return 0;
  DWORD read = 0;
  if (::WinHttpReadData(request.handle.get(), buffer.data(),
                        static_cast<DWORD>(std::min(buffer.size(), kMaxDword)), &read) == FALSE)
    return std::nullopt;
  return read;
}

WebSocket http_websocket_complete_upgrade(HttpRequestState& request) {
  if (!request.upgrade || !request.delivered) return nullptr;
  UniqueInternet handle(::WinHttpWebSocketCompleteUpgrade(request.handle.get(), 0));
  if (!handle) return nullptr;
  // A send waits no longer than the session allows, as the request's calls did. Not every WinHTTP
  // takes the option on a WebSocket handle (Wine's takes none): the upgrade stands without it.
  const int send_ms = request.connect->session->send_timeout_ms;
  if (send_ms > 0)
    set_dword_option(handle.get(), WINHTTP_OPTION_SEND_TIMEOUT, static_cast<DWORD>(send_ms));
  return WebSocket(new WebSocketState(handle.release()));
}

bool websocket_set_option(WebSocketState& socket, std::uint32_t option, std::uint32_t value) {
  if (!valid_websocket_option(option, value)) return false;
  const HINTERNET handle = socket.take();
  return handle != nullptr && set_dword_option(handle, option, value);
}

bool websocket_send(WebSocketState& socket, WebSocketBufferType type, ByteView data) {
  // A close frame goes out through the closing handshake, never as a message.
  if (type == WebSocketBufferType::close || data.size() > kMaxDword) return false;
  const HINTERNET handle = socket.take();
  if (handle == nullptr) return false;
  return ::WinHttpWebSocketSend(handle, static_cast<WINHTTP_WEB_SOCKET_BUFFER_TYPE>(type),
                                const_cast<std::uint8_t*>(data.data()),
                                static_cast<DWORD>(data.size())) == NO_ERROR;
}

std::optional<WebSocketReceived> websocket_receive(WebSocketState& socket,
                                                   std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::nullopt;
  const HINTERNET handle = socket.take();
  if (handle == nullptr) return std::nullopt;
  DWORD read = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
  if (::WinHttpWebSocketReceive(handle, buffer.data(),
                                static_cast<DWORD>(std::min(buffer.size(), kMaxDword)), &read,
                                &type) != NO_ERROR)
    return std::nullopt;
  if (type > WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return std::nullopt;
  if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) read = 0;
  return WebSocketReceived{read, static_cast<WebSocketBufferType>(type)};
}

void websocket_close(WebSocketState& socket) noexcept {
  HINTERNET handle = nullptr;
  {
    std::lock_guard lock(socket.mutex);
    if (socket.closed) return;
    socket.closed = true;
    handle = socket.handle;
  }
  // Aborts the connection; a receive waiting on it returns with failure.
  ::WinHttpCloseHandle(handle);
}

}  // namespace zelvo::platform
