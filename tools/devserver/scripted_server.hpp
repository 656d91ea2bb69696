// Test support: a TLS server on loopback that plays one script per connection, for tests that
// need a server breaking the rules on purpose (slow bodies, wrong statuses, oversized messages),
// and a simulated machine root whose network file points the server host name at a port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls_identity.hpp"

namespace zelvo::devserver {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool upgrade = false;
};

// One accepted connection, driven synchronously by the script on the server's thread.
class ScriptedConnection {
 public:
  virtual ~ScriptedConnection() = default;
  virtual std::optional<ScriptedRequest> read_request() = 0;
  // Raw bytes on the TLS stream (a response written by hand).
  virtual bool write(std::string_view bytes) = 0;
  // A whole response with Content-Length.
  bool respond(unsigned status, std::string_view body);
  // Completes a WebSocket upgrade for a request read with `read_request`.
  virtual bool accept_websocket(const ScriptedRequest& request) = 0;
  virtual bool send_text(std::string_view text, bool fin = true) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  // One whole message; nullopt when the peer closed or failed.
  virtual std::optional<std::string> read_message() = 0;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;
  // Listens on 127.0.0.1 (a free port) with a certificate for `host_name`.
  static std::unique_ptr<ScriptedServer> start(std::string_view host_name, Script script);
  virtual ~ScriptedServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual const TlsIdentity& identity() const = 0;
  // Connections served so far (each fully scripted).
  virtual int connections() const = 0;
};

// Writes `root`/system/network: `host_name` -> 127.0.0.1:port, trusting `ca_pem` (kept beside it
// as system/server-ca.pem).
void write_network_file(const std::filesystem::path& root, std::string_view host_name,
                        std::uint16_t port, std::string_view ca_pem);

// A fresh simulated machine root under the system temporary directory, set as ZELVO_MACHINE_ROOT
// while it lives, removed afterwards.
class MachineRoot {
 public:
  MachineRoot();
  ~MachineRoot();
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes system/network: `host_name` -> 127.0.0.1:port, and the CA file it trusts.
  void route(std::string_view host_name, std::uint16_t port, std::string_view ca_pem);

 private:
  std::filesystem::path path_;
};

// The development server as a child process (`devserver --port 0 --ca-out FILE`); the port comes
// from its first line of output. Stopped with SIGTERM, by its process id, when this goes away.
class DevServerProcess {
 public:
  // `options` go after the port and the CA file (e.g. {"--access-token-ttl-ms", "300"}).
  DevServerProcess(const std::filesystem::path& executable, const std::filesystem::path& ca_out,
                   const std::vector<std::string>& options = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  std::uint16_t port() const { return port_; }                // 0 when it did not start
  std::uint16_t viewer_port() const { return viewer_port_; }  // 0 without one
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t viewer_port_ = 0;
};

}  // namespace zelvo::devserver
