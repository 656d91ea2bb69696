// devserver --port N --ca-out FILE [--host NAME] [--access-token-ttl-ms N]
//           [--viewer-port N [--viewer-dir DIR]]
//
// Generates its CA and server certificate, writes the CA to FILE, listens on 127.0.0.1:N (0 picks
// a free port), prints {"port":N} (with "viewerPort" when asked for the viewer listener) as the
// first line of standard output once it accepts connections, and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "machine_http/server_client.hpp"
#include "server.hpp"

namespace {

// The five-digit limit keeps stoul from throwing or overflowing; the range check then catches
// values like 99999. "0" is accepted and lets the listener pick a free port.
std::optional<std::uint16_t> port_of(const std::string& value) {
  if (value.empty() || value.size() > 5 ||
      value.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(value);
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Exit status 2 marks a usage error, apart from 1 for a failure at run time.
int usage() {
  std::cerr << "usage: devserver --port N --ca-out FILE [--host NAME] [--access-token-ttl-ms N]\n"
               "                 [--viewer-port N [--viewer-dir DIR]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelvo::devserver::Options options;
  options.host_name = std::string(zelvo::machine_http::kServerHost);
  std::string ca_out;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so an option at the end without one is a usage error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      const auto port = port_of(value);
      if (!port) return usage();
      options.port = *port;
      have_port = true;
    } else if (arg == "--viewer-port") {
      // Setting this optional is what asks for the viewer listener at all.
      options.viewer_port = port_of(value);
      if (!options.viewer_port) return usage();
    } else if (arg == "--viewer-dir") {
      if (value.empty()) return usage();
      options.viewer_dir = value;
    } else if (arg == "--ca-out") {
      ca_out = value;
    } else if (arg == "--host") {
      options.host_name = value;
    } else if (arg == "--access-token-ttl-ms") {
      // At most nine digits keeps the value at or below 999,999,999, which fits an int; zero is
      // refused.
      if (value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0)
        return usage();
      options.access_token_ttl_ms = static_cast<int>(std::stoul(value));
    } else {
      return usage();
    }
  }
  // A viewer folder without a viewer port is refused rather than ignored.
  if (!have_port || ca_out.empty() || options.host_name.empty() ||
      (!options.viewer_dir.empty() && !options.viewer_port))
    return usage();
  if (options.viewer_port && options.viewer_dir.empty()) options.viewer_dir = ZELVO_VIEWER_DIR;

  const auto identity = zelvo::devserver::make_tls_identity(options.host_name);
  if (!identity) {
    std::cerr << "devserver: cannot make the TLS identity\n";
    return 1;
  }
  {
    // The CA is written and flushed before listening, so it exists by the time the port line is
    // printed.
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << identity->ca_pem;
    if (!out.flush()) {
      std::cerr << "devserver: cannot write " << ca_out << "\n";
      return 1;
    }
  }
  auto server = zelvo::devserver::Server::listen(options, *identity);
  if (!server) {
    std::cerr << "devserver: cannot listen on 127.0.0.1:" << options.port
              << (options.viewer_port ? " (or the viewer port, or no viewer folder " +
                                            options.viewer_dir.string() + ")"
                                      : std::string())
              << "\n";
    return 1;
  }
  // This first line is the readiness signal that callers wait for and parse as JSON.
  if (options.viewer_port)
    std::printf("{\"port\":%u,\"viewerPort\":%u}\n", static_cast<unsigned>(server->port()),
                static_cast<unsigned>(server->viewer_port()));
  else
    std::printf("{\"port\":%u}\n", static_cast<unsigned>(server->port()));
  // Flushed at once because standard output into a pipe is block-buffered, and a reader waiting
  // for the line would otherwise stall.
  std::fflush(stdout);
  server->run();
  return 0;
}
