// The HTTPS JSON client of the machine host service: one fixed server, small JSON requests made
// synchronously, every request checked before it leaves the machine and every answer bounded in
// size and time.
//
// The only code this client makes itself is "machine_network_unavailable"; an error answer with a
// usable "error" member passes the server's code through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::machine_http {

// The server every call goes to.
inline constexpr std::string_view kServerHost = "api.zelvo.app";
inline constexpr std::uint16_t kServerPort = 443;
inline constexpr std::string_view kUserAgent = "ZelvoMachineHost/2";

inline constexpr int kResolveTimeoutMs = 2500;
inline constexpr int kConnectTimeoutMs = 2500;
inline constexpr int kSendTimeoutMs = 1500;
inline constexpr int kReceiveTimeoutMs = 1500;

inline constexpr std::size_t kMinPathBytes = 4;
inline constexpr std::size_t kMaxPathBytes = 160;
inline constexpr std::size_t kMaxCredentialChars = 512;
inline constexpr std::size_t kMaxRequestBodyBytes = 8192;
inline constexpr std::size_t kMaxResponseBodyBytes = 65536;
inline constexpr std::size_t kResponseChunkBytes = 8192;
inline constexpr Duration kResponseBodyDeadline = seconds(3);
inline constexpr std::size_t kMaxServerCodeBytes = 80;

// A session and its connection to the server; the connection is declared last so that it is
// closed first.
struct ServerSession {
  platform::HttpSession session;
  platform::HttpConnect connection;
};

// Opens the session with the fixed settings and connects it to the server.
Result<ServerSession> open_server_session();

// Checks the path, opens the request with its fixed settings and checks the bearer credential.
Result<platform::HttpRequest> open_server_request(platform::HttpConnectState& connection,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<std::string_view> bearer);

// Sends the header block (content type, then the bearer line) and the body; returns the status.
Result<std::uint32_t> send_server_request(platform::HttpRequestState& request,
                                          std::optional<std::string_view> bearer, ByteView body);

// One whole request: the parsed JSON of a 2xx answer, or a code. `clock` measures the time the
// body takes to arrive.
Result<json::Value> send_json_request(platform::HttpConnectState& connection,
                                      std::string_view method, std::string_view path,
                                      std::optional<std::string_view> bearer,
                                      const json::Value* body, Clock& clock = real_clock());

// The rules a path and a bearer credential must meet before a request is opened.
bool server_path_valid(std::string_view path);
bool bearer_credential_valid(std::string_view credential);

}  // namespace zelvo::machine_http
