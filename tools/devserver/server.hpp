// The development server: the product server's calls for machine hosts and controllers, over
// HTTPS and WebSocket on loopback, with all state in memory. See README.md for the API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tls_identity.hpp"

namespace zelvo::devserver {

struct Options {
  std::string host_name;   // the name the server certificate is issued for
  std::uint16_t port = 0;  // 0 picks a free port
  int challenge_ttl_ms = 120'000;
  int ticket_ttl_ms = 60'000;
  int access_token_ttl_ms = 600'000;
  // A plain-HTTP listener on 127.0.0.1 for the browser viewer (0 picks a free port): the
  // viewer's files from `viewer_dir` under /viewer/ and the controller calls, never the host's.
  std::optional<std::uint16_t> viewer_port;
  std::filesystem::path viewer_dir;
};

class Server {
 public:
  // Binds 127.0.0.1 and starts listening; nullptr when the address or the identity is unusable.
  static std::unique_ptr<Server> listen(const Options& options, const TlsIdentity& identity);
  virtual ~Server() = default;

  virtual std::uint16_t port() const = 0;
  virtual std::uint16_t viewer_port() const = 0;  // 0 without a viewer listener
  // Serves on the calling thread until `stop` (from any thread) or SIGINT/SIGTERM.
  virtual void run() = 0;
  virtual void stop() = 0;
};

}  // namespace zelvo::devserver
