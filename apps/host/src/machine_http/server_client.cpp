/*
 * Carries each request to the one fixed server. open_server_session sets up the session and its
 * connection with fixed timeouts and TLS 1.2 only. open_server_request checks the path and
 * credential and opens a request that follows no redirects and has cookie, redirect and
 * authentication handling turned off. send_server_request sends the headers and body and returns
 * the status. send_json_request ties these together, reads a bounded body within a deadline, and
 * maps it to a JSON value or a code. Buffers that may hold credentials or tokens are sized up
 * front and wiped before release.
 */
#include "machine_http/server_client.hpp"

#include <array>
#include <string>

#include "zelvo/common/codec.hpp"

namespace zelvo::machine_http {

namespace {

constexpr std::string_view kNetwork = code::machine_network_unavailable;

// Builds the extra request headers as UTF-16 for the platform layer: always the JSON content type,
// plus an Authorization line only when a credential is given; the trailing 2 in the reserve is
// that line's CRLF.
std::u16string header_block(std::optional<std::string_view> bearer) {
  constexpr std::string_view kContentType = "Content-Type: application/json\r\n";
  constexpr std::string_view kAuthorization = "Authorization: Bearer ";
  // Sized once: a buffer left behind by growing would keep the credential unwiped.
  std::string block;
  block.reserve(kContentType.size() + kAuthorization.size() + (bearer ? bearer->size() : 0) + 2);
  block += kContentType;
  if (bearer) {
    block += kAuthorization;
    block += *bearer;
    block += "\r\n";
  }
  // Every character is ASCII: the credential has been checked when the request was opened.
  std::u16string wide(block.begin(), block.end());
  wipe(block);
  return wide;
}

// A server's error code is passed on only if it is a string of at most kMaxServerCodeBytes
// lowercase letters and underscores; "Machine_failed", "machine-failed" or a number become
// machine_network_unavailable, while an empty string passes.
bool usable_server_code(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_string();
  if (text.size() > kMaxServerCodeBytes) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

// A path must be 4 to 160 bytes, start with /v2/ and be valid UTF-8; "?" and "#" are refused, so
// the path is the whole request target, and "/v2" fails both the length and the prefix.
bool server_path_valid(std::string_view path) {
  if (path.size() < kMinPathBytes || path.size() > kMaxPathBytes) return false;
  if (!path.starts_with("/v2/")) return false;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = utf8_sequence_length(path, i);
    // Text that is not UTF-8 cannot be converted for the request; a space or a control character
    // would break the request line.
    if (length == 0) return false;
    // Only single-byte characters are checked against the forbidden set; valid multi-byte
    // sequences pass as a whole.
    if (length == 1) {
      const char c = path[i];
      if (c == '\r' || c == '\n' || c == '#' || c == '?' || c == ' ' ||
          static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return false;
    }
    i += length;
  }
  return true;
}

// A credential holds 1 to 512 characters, all letters, digits, "_" or "-", so header_block can
// widen it byte by byte and no CR or LF can reach the header block.
bool bearer_credential_valid(std::string_view credential) {
  if (credential.empty() || credential.size() > kMaxCredentialChars) return false;
  for (char c : credential) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<ServerSession> open_server_session() {
  ServerSession server;
  server.session = platform::http_open(kUserAgent, platform::kWinHttpAccessTypeAutomaticProxy);
  if (!server.session) return fail(kNetwork);
  // If any of these settings cannot be applied the session is dropped, so no session runs with
  // default timeouts or protocols.
  if (!platform::http_set_timeouts(*server.session, kResolveTimeoutMs, kConnectTimeoutMs,
                                   kSendTimeoutMs, kReceiveTimeoutMs) ||
      !platform::http_set_session_option(*server.session, platform::kWinHttpOptionSecureProtocols,
                                         platform::kWinHttpFlagSecureProtocolTls12))
    return fail(kNetwork);
  server.connection = platform::http_connect(*server.session, kServerHost, kServerPort);
  if (!server.connection) return fail(kNetwork);
  return server;
}

Result<platform::HttpRequest> open_server_request(platform::HttpConnectState& connection,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<std::string_view> bearer) {
  // The path is checked before any handle is opened, so a bad path causes no network activity.
  if (!server_path_valid(path)) return fail(kNetwork);
  auto request =
      platform::http_open_request(connection, method, path, platform::kWinHttpFlagSecure);
  if (!request) return fail(kNetwork);
  // With redirects never followed and the platform's redirect handling disabled, a 3xx answer
  // comes back as is and its body decides the code.
  if (!platform::http_set_request_option(*request, platform::kWinHttpOptionRedirectPolicy,
                                         platform::kWinHttpRedirectPolicyNever) ||
      !platform::http_set_request_option(*request, platform::kWinHttpOptionDisableFeature,
                                         platform::kWinHttpDisableCookiesRedirectsAuthentication))
    return fail(kNetwork);
  // The credential is checked before anything is sent; on failure the request handle is released
  // when the Result goes.
  if (bearer && !bearer_credential_valid(*bearer)) return fail(kNetwork);
  return request;
}

Result<std::uint32_t> send_server_request(platform::HttpRequestState& request,
                                          std::optional<std::string_view> bearer, ByteView body) {
  std::u16string headers = header_block(bearer);
  const bool sent = platform::http_send_request(request, headers, body);
  // The wide headers are wiped whether or not the send succeeded.
  wipe(headers.data(), headers.size() * sizeof(char16_t));
  if (!sent || !platform::http_receive_response(request)) return fail(kNetwork);
  const auto status = platform::http_query_status_code(request);
  if (!status) return fail(kNetwork);
  return *status;
}

Result<json::Value> send_json_request(platform::HttpConnectState& connection,
                                      std::string_view method, std::string_view path,
                                      std::optional<std::string_view> bearer,
                                      const json::Value* body, Clock& clock) {
  // The body may carry a refresh token or a proof: it is wiped when this call ends.
  SecretString serialized;
  if (body != nullptr) {
    // Room for any body that may be sent, so that writing it never leaves a grown-out copy.
    std::string text;
    // Reserving one byte past the limit lets any allowed body be written without reallocation; the
    // size check that follows then decides.
    text.reserve(kMaxRequestBodyBytes + 1);
    json::Writer(text).value(*body, json::KeyOrder::ascending);
    serialized = SecretString(std::move(text));
    // An oversized body fails before a request is opened, so it never reaches the server.
    if (serialized.size() > kMaxRequestBodyBytes) return fail(kNetwork);
  }
  auto request = open_server_request(connection, method, path, bearer);
  if (!request) return fail(request.error());
  const auto status = send_server_request(**request, bearer, as_bytes(serialized.view()));
  if (!status) return fail(status.error());

  // The deadline starts after the response headers have arrived, because send_server_request has
  // already received the response.
  const Instant deadline = clock.now() + kResponseBodyDeadline;
  // Answers carry tokens: both buffers are wiped on every way out.
  std::string received;
  std::array<std::uint8_t, kResponseChunkBytes> chunk;
  // The destructor wipes both buffers on every return, the early failures included.
  struct Wipe {
    std::string& text;
    std::array<std::uint8_t, kResponseChunkBytes>& bytes;
    ~Wipe() {
      wipe(text);
      wipe(bytes.data(), bytes.size());
    }
  } wipe_on_exit{received, chunk};
  received.reserve(kMaxResponseBodyBytes);  // no reallocation leaves copies behind
  for (;;) {
    // The chunk is zeroed before each read so bytes from the previous read do not stay in it.
    chunk.fill(0);
    const auto read = platform::http_read_data(**request, chunk);
    if (!read) return fail(kNetwork);
    if (*read == 0) break;
    // The limit is checked before appending: a body of exactly 65536 bytes passes and 65537 fails.
    // The deadline is compared only after a read returns, using strict greater-than, so arriving
    // exactly at the deadline still passes.
    if (received.size() + *read > kMaxResponseBodyBytes || clock.now() > deadline)
      return fail(kNetwork);
    received.append(reinterpret_cast<const char*>(chunk.data()), *read);
  }
  // The request handle is released once the whole body has been read, before parsing.
  request->reset();

  auto parsed = json::parse_strict(received);
  if (!parsed) return fail(kNetwork);
  // Any 2xx answer that parses, an array included, is returned as is; every other status,
  // redirects included, must carry an object with a usable "error" string.
  if (*status >= 200 && *status <= 299) return std::move(*parsed);
  if (!parsed->is_object()) return fail(kNetwork);
  const json::Value* error = parsed->get_object().if_contains("error");
  if (error == nullptr || !usable_server_code(*error)) return fail(kNetwork);
  return fail(std::string_view(error->get_string()));
}

}  // namespace zelvo::machine_http
