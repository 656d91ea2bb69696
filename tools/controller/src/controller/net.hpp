// The controller's link to the server: one HTTPS JSON request per connection, and a WebSocket
// over TLS driven by the caller's loop. The server is reached at an IPv4 address and port, and
// its certificate is verified against a CA file under the server's host name (also sent as SNI).
//
// Every step has a deadline; a transport failure or a time-out is "machine_network_unavailable",
// and an error answer of the server passes its "error" code through unchanged.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::controller {

struct ServerEndpoint {
  std::string address;  // IPv4, dotted
  std::uint16_t port = 0;
  std::string host_name;  // certificate name and SNI
  std::filesystem::path ca_file;
};

// "A.B.C.D:PORT" with a port from 1 to 65535; nullopt otherwise.
std::optional<std::pair<std::string, std::uint16_t>> parse_address_port(std::string_view text);

// Answers larger than this are refused.
inline constexpr std::size_t kMaxHttpBody = 64 * 1024;
// Inbound WebSocket messages: the server's 2 MiB limit plus its wrapping.
inline constexpr std::size_t kMaxInboundMessage = 2 * 1024 * 1024 + 4096;

// One request on a fresh connection. `body` empty sends no body; `bearer` goes out as the
// Authorization header. A 2xx answer gives its JSON body (an empty body reads as an empty
// object); another status gives the body's "error" code.
Result<json::Value> https_json(const ServerEndpoint& server, std::string_view method,
                               std::string_view target, std::string_view body, Duration timeout,
                               std::optional<std::string_view> bearer = std::nullopt);

// A client WebSocket. Messages to send are queued and written in order while the owner calls
// `poll`; received text messages are handed out by `poll`. One thread uses it.
class WssClient {
 public:
  static Result<std::unique_ptr<WssClient>> connect(const ServerEndpoint& server,
                                                    std::string_view target, Duration timeout);
  ~WssClient();
  WssClient(const WssClient&) = delete;
  WssClient& operator=(const WssClient&) = delete;

  void send(std::string text);
  // Runs the connection's I/O until at least one event happened or `wait` has passed, and
  // appends the messages received to `inbox`. Once the connection has closed or failed, and all
  // it received before has been handed out, fails with "machine_network_unavailable".
  Status poll(Duration wait, std::vector<std::string>& inbox);
  // Waits at most `timeout` until every queued message has been written.
  bool flush(Duration timeout);
  // Closes the connection, waiting at most `timeout` for the close handshake.
  void close(Duration timeout);

  std::uint64_t bytes_received() const noexcept;

  struct Impl;

 private:
  explicit WssClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::controller
