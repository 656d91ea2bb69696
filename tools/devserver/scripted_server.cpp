/*
 * Test fixtures: a scripted TLS server that hands one accepted connection at a time to a caller's
 * script, a temporary machine root published through an environment variable, and a devserver
 * child process. ScriptedServer::start makes a TLS identity, then init loads it, binds a free
 * loopback port and starts one accept thread; serve counts each accepted socket, runs the TLS
 * handshake and passes the Connection to the script, which reads requests and writes raw responses
 * or upgrades to WebSocket. serve and the destructor share current_fd_ under a mutex, so the
 * destructor can shut down a socket on which a script call is blocked. DevServerProcess forks and
 * execs the binary with --port 0, reads its ports from its first output line before returning, and
 * sends it SIGTERM on destruction.
 */
#include "scripted_server.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

#include "zelvo/common/json.hpp"

namespace zelvo::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Builds the response by hand with an exact Content-Length and Connection: close; the reason
// phrase is the same word for every status.
bool ScriptedConnection::respond(unsigned status, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) +
                     " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  return write(text);
}

namespace {

class Connection final : public ScriptedConnection {
 public:
  Connection(tcp::socket socket, ssl::context& tls) : ws_(std::move(socket), tls) {}

  // Exposed so the server can shut down this socket from the destroying thread.
  int native_fd() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

  bool handshake() {
    beast::error_code ec;
    // Only the handshake has a 10-second limit; the limit is lifted after, so the script's later
    // reads wait without one.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.next_layer().handshake(ssl::stream_base::server, ec);
    beast::get_lowest_layer(ws_).expires_never();
    return !ec;
  }

  std::optional<ScriptedRequest> read_request() override {
    http::request_parser<http::string_body> parser;
    // A body over 16 MiB makes the read fail, which is reported as no request.
    parser.body_limit(16 * 1024 * 1024);
    beast::error_code ec;
    // buffer_ is a member so bytes read beyond one request stay for the next read_request.
    http::read(ws_.next_layer(), buffer_, parser, ec);
    if (ec) return std::nullopt;
    // Kept because accept_websocket accepts with this stored request, not with the one it is
    // given.
    last_ = parser.release();
    ScriptedRequest out;
    out.method = std::string(last_.method_string());
    out.target = std::string(last_.target());
    for (const auto& field : last_) {
      std::string name(field.name_string());
      // Names are lowercased so scripts look headers up in one case; a repeated header keeps only
      // its last value.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out.headers[name] = std::string(field.value());
    }
    out.body = last_.body();
    out.upgrade = websocket::is_upgrade(last_);
    return out;
  }

  bool write(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool accept_websocket(const ScriptedRequest&) override {
    beast::error_code ec;
    // Zero lifts Beast's message size limit; with automatic fragmentation off, each send_text
    // writes exactly one frame.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.accept(last_, ec);
    return !ec;
  }

  bool send_text(std::string_view text, bool fin) override {
    beast::error_code ec;
    ws_.text(true);
    // With fin false this sends one fragment, and the next send_text continues the same message.
    ws_.write_some(fin, asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }

  bool send_binary(std::string_view data) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  std::optional<std::string> read_message() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // A close frame or a broken connection both come back as no message.
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

 private:
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> last_;
};

class Server final : public ScriptedServer {
 public:
  Server(TlsIdentity identity, Script script)
      : identity_(std::move(identity)), script_(std::move(script)) {}

  // Fails if the certificate or key does not load or the loopback bind fails; port 0 lets the
  // system choose.
  bool init() {
    beast::error_code ec;
    tls_.use_certificate_chain(asio::buffer(identity_.cert_pem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(identity_.key_pem), ssl::context::pem, ec);
    if (ec) return false;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(16, ec);
    if (ec) return false;
    port_ = acceptor_.local_endpoint().port();
    // The raw descriptor is kept so the destructor can wake the accept without touching the
    // acceptor from its thread.
    listen_fd_ = acceptor_.native_handle();
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  ~Server() override {
    {
      // The script's calls block without a time limit: shutting the connection down ends them.
      std::lock_guard lock(current_mutex_);
      stopping_ = true;
      if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
    }
    // Wakes the blocking accept without touching the acceptor object from this thread.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined only after both shutdowns, so a blocked accept or script call cannot keep the join
    // waiting.
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const override { return port_; }
  const TlsIdentity& identity() const override { return identity_; }
  int connections() const override { return connections_.load(); }

 private:
  // Serves one connection at a time: a script that never returns keeps every later client in the
  // listen backlog.
  void serve() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      // Counted when accepted, so a client that has its answer sees its connection counted.
      connections_.fetch_add(1);
      Connection connection(std::move(socket), tls_);
      {
        std::lock_guard lock(current_mutex_);
        // Checked again under the lock, so the destructor either sees this descriptor in
        // current_fd_ or serve stops before running the script.
        if (stopping_) break;
        current_fd_ = connection.native_fd();
      }
      if (connection.handshake()) script_(connection);
      std::lock_guard lock(current_mutex_);
      current_fd_ = -1;  // before the connection closes its descriptor
    }
  }

  TlsIdentity identity_;
  Script script_;
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex current_mutex_;
  int current_fd_ = -1;  // the connection the script is serving
  std::thread thread_;
};

}  // namespace

// Returns null when the identity cannot be made or init fails to load it or to listen.
std::unique_ptr<ScriptedServer> ScriptedServer::start(std::string_view host_name, Script script) {
  auto identity = make_tls_identity(host_name);
  if (!identity) return nullptr;
  auto server = std::make_unique<Server>(std::move(*identity), std::move(script));
  if (!server->init()) return nullptr;
  return server;
}

MachineRoot::MachineRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-machine-XXXXXX").string();
  // mkdtemp replaces the Xs in place and creates the directory; without it no test can run, so the
  // process aborts.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  std::filesystem::create_directories(path_ / "system");
  ::setenv("ZELVO_MACHINE_ROOT", path_.c_str(), 1);
}

MachineRoot::~MachineRoot() {
  ::unsetenv("ZELVO_MACHINE_ROOT");
  std::error_code ec;
  // Errors are ignored so a partly removed tree does not throw from a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Overwrites both files each time, so calling again points the machine root at a new port and CA.
void write_network_file(const std::filesystem::path& root, std::string_view host_name,
                        std::uint16_t port, std::string_view ca_pem) {
  std::filesystem::create_directories(root / "system");
  std::ofstream(root / "system" / "server-ca.pem", std::ios::trunc) << ca_pem;
  std::ofstream(root / "system" / "network", std::ios::trunc)
      << "# server host name -> loopback address:port, and the CA the machine trusts\n"
      << "server " << host_name << " 127.0.0.1:" << port << "\n"
      << "trust system/server-ca.pem\n";
}

void MachineRoot::route(std::string_view host_name, std::uint16_t port, std::string_view ca_pem) {
  write_network_file(path_, host_name, port, ca_pem);
}

DevServerProcess::DevServerProcess(const std::filesystem::path& executable,
                                   const std::filesystem::path& ca_out,
                                   const std::vector<std::string>& options) {
  // Made before the fork: the child only calls what is safe after it.
  std::vector<std::string> args = {executable.string(), "--port", "0", "--ca-out", ca_out.string()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // On a pipe or fork failure the constructor returns without reading ports.
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  // The child sends its standard output into the pipe and exits with 127 if exec fails.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  // Reads one byte at a time up to the newline or 128 characters; if the child exits first, the
  // read gets end of file and the ports stay 0.
  std::string line;
  char c;
  while (line.size() < 128 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // An unparsable line, a missing key or a number over 65535 all give port 0; for example,
  // "port":70000 gives 0.
  const auto first = json::parse_strict(line);
  const auto port_of = [&](std::string_view key) -> std::uint16_t {
    const auto* v = first && first->is_object() ? first->get_object().if_contains(key) : nullptr;
    const auto n = v != nullptr ? json::to_uint64(*v) : std::nullopt;
    return n && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
  };
  port_ = port_of("port");
  viewer_port_ = port_of("viewerPort");
}

// Waits for the child after SIGTERM so no zombie is left and the folder is not removed while it
// still runs.
DevServerProcess::~DevServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace zelvo::devserver
