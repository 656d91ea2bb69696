// A simulated machine with the product on it, for the end-to-end tests, the load benchmark and the
// demo: the two executables installed under Program Files as an installer leaves them, the
// development server, the machine enrolled there, a trusted controller key, secure attention
// allowed, the service control manager, and the machine-host service registered and running.
//
// The machine is the one named by ZELVO_MACHINE_ROOT in this process (set here). Every process the
// lab starts is ended when it goes away: the service first (through its manager), then the
// manager, then the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::lab {

// The built programs the lab runs.
struct Programs {
  std::filesystem::path servis;
  std::filesystem::path desktop;
  std::filesystem::path devserver;
  std::filesystem::path scm;
  std::filesystem::path controller;
  std::filesystem::path hostctl;
  // The programs of a build tree (build/<preset>).
  static Programs in(const std::filesystem::path& build_dir);
};

class Lab {
 public:
  // `root` is made (it must not exist yet, or be empty) and becomes ZELVO_MACHINE_ROOT.
  Lab(Programs programs, std::filesystem::path root);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Each step says what went wrong in `error()` when it returns false.
  bool install();
  bool set_console(std::uint32_t session, const std::string& user_sid, bool locked);
  // The development server, with its viewer port for the browser viewer.
  bool start_server();
  bool enroll(const std::string& device_name);
  // Makes the controller key `key_file` if needed and trusts it.
  bool trust_controller(const std::filesystem::path& key_file);
  // Makes each controller key file if needed and trusts exactly these keys, by writing the peer
  // trust record (`through_pipe` false) or through the enrollment pipe's "peer_trust".
  bool trust_controllers(const std::vector<std::filesystem::path>& key_files, bool through_pipe);
  // The public key (64 hex) of the controller key `key_file`, made if needed (a 64-hex X25519
  // private key, mode 0600, as the reference controller keeps it); nullopt with `error()` set.
  std::optional<std::string> controller_public_key(const std::filesystem::path& key_file);
  bool allow_secure_attention();
  // The way the product does it: the installed desktop application's enrollment requester runs
  // ACTION through the enrollment pipe of `ZelvoServis.exe --enroll-machine` (extra options
  // after it); its reply as printed.
  bool request(const std::string& action, const std::vector<std::string>& options);
  // "enroll" through the pipe with secure attention allowed, then "peer_trust" with the controller
  // key `key_file` (made if needed); the service manager must run. Leaves the machine-host service
  // running.
  bool enroll_through_pipe(const std::string& device_name, const std::filesystem::path& key_file);
  bool start_manager();
  // Registers and starts the machine-host service, with the installed desktop application as its
  // helper unless `helper` names another.
  bool start_machine_host(const std::optional<std::filesystem::path>& helper = std::nullopt);
  bool wait_online(std::chrono::milliseconds limit);
  // All of the above in order, for one trusted controller key.
  bool bring_up(const std::filesystem::path& controller_key);

  // Stops the machine-host service; its recorded exit code.
  std::optional<std::uint32_t> stop_machine_host();
  // "state N, exit A/B" of the machine-host service, for messages.
  std::string service_state();
  // The status of the machine-host service once it has stopped (within `limit`).
  std::optional<std::uint32_t> stopped_exit_code(std::chrono::milliseconds limit);
  // The service's process id while it runs (0 otherwise).
  std::uint32_t service_process_id();

  // The browser viewer's address for this machine with the controller key `key_file` in the
  // fragment (which the browser never sends to the server), input allowed.
  std::string viewer_url(const std::filesystem::path& key_file) const;
  // The arguments of `controller run` for this machine, before the caller's own.
  std::vector<std::string> controller_run(const std::filesystem::path& key_file) const;
  // A request to the development server (controller calls need no credential).
  Result<json::Value> call(std::string_view method, std::string_view path,
                           const json::Value& body = json::Object());

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& installed_desktop() const { return desktop_; }
  const std::filesystem::path& installed_servis() const { return servis_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& host_key() const { return host_key_; }
  std::uint16_t server_port() const { return port_; }
  std::uint16_t viewer_port() const { return viewer_port_; }
  int server_pid() const { return server_ ? server_->pid() : -1; }
  const std::string& error() const { return error_; }
  const std::string& last_reply() const { return last_reply_; }
  std::string journal() const;

 private:
  bool failed(std::string what);

  Programs programs_;
  std::filesystem::path root_;
  std::filesystem::path servis_;
  std::filesystem::path desktop_;
  std::string device_id_;
  std::string host_key_;
  std::uint16_t port_ = 0;
  std::uint16_t viewer_port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> manager_;
  std::string error_;
  std::string last_reply_;
};

// The JSON lines of a program's output whose "event" member is `event`.
std::vector<json::Value> events(const std::string& output, std::string_view event);
std::string read_file(const std::filesystem::path& path);
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace zelvo::lab
