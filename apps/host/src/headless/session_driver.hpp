// The session driver: serves one authenticated signaling connection on the host thread. Every pass
// keeps the machine's presence alive, polls the grants, turns new grants into sessions (a desktop
// worker plus a secure channel), routes the controllers' relayed messages to their sessions,
// services the sessions' workers and ends the sessions whose grant, lease, console session or
// handshake time is gone.
//
// Threads: everything here runs on the host thread; the signaling receive thread is reached only
// through the connection's inbound queue and closed flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_protocol/worker_channel.hpp"
#include "headless/session_messages.hpp"
#include "machine_http/server_client.hpp"
#include "machine_http/signaling.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::headless {

inline constexpr Duration kPassWait = milliseconds(8);
// The longest wait between passes while the driver holds no session.
inline constexpr Duration kIdlePassWait = milliseconds(100);
inline constexpr Duration kPresenceInterval = seconds(3);
inline constexpr Duration kGrantsInterval = seconds(2);
inline constexpr Duration kHandshakeLimit = seconds(120);
inline constexpr std::size_t kMessagesPerPass = 64;

struct DriverInputs {
  machine_http::ServerSession& server;
  machine_http::Signaling& signaling;
  json::Value authenticated;  // the first message of the connection
  std::string access_token;
  std::string host_login_id;
  std::string host_device_id;  // 64 lower-case hex digits
  std::filesystem::path helper_path;
  StopSignal& stop;
  Clock& clock;
};

enum class DriverEnd { stopped, connection_closed };

// Runs until the stop signal (stopped), a closed connection (connection_closed) or an error code
// that ends the driver. Every session is ended on the way out.
Result<DriverEnd> run_session_driver(DriverInputs inputs);

// What the driver reaches beyond its own thread, behind one seam: the server's API and the
// signaling connection (`run_session_driver` gives the real ones), the desktop workers, and the
// machine's secure attention request and session information.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  // One server request with the access token; the parsed answer or a code.
  virtual Result<json::Value> request(std::string_view method, const std::string& path,
                                      const json::Value* body) = 0;
  // One session envelope with the next outbound sequence of the connection.
  virtual Status send_envelope(std::string_view session_id, std::string_view payload_json) = 0;
  // The connection's closed flag.
  virtual bool closed() = 0;
  // The next inbound message, without blocking.
  virtual std::optional<json::Value> try_take() = 0;
};

struct DriverHooks {
  std::function<Result<std::unique_ptr<desktop_protocol::WorkerSession>>(
      const std::filesystem::path&, std::string_view, std::uint32_t, Clock&)>
      start_worker;
  std::function<Status(std::uint32_t, std::optional<Instant>)> secure_attention;
  std::function<std::optional<platform::SessionInfoEx>(std::uint32_t)> session_info;
};

struct DriverConfig {
  json::Value authenticated;
  std::string host_login_id;
  std::string host_device_id;
  std::filesystem::path helper_path;
  StopSignal& stop;
  Clock& clock;
  DriverHooks hooks;  // empty members: the machine's own
};

// The driver over any link.
Result<DriverEnd> run_driver(DriverConfig config, DriverLink& link);

// The same driver taken one step at a time (fuzzing, benchmarks): `start` loads the peer trust and
// takes the "authenticated" message, each `pass` is one pass without the wait. A returned outcome
// or error ends the driver; destroying it ends every session.
class SessionDriver {
 public:
  SessionDriver(DriverConfig config, DriverLink& link);
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  Result<std::optional<DriverEnd>> start();
  Result<std::optional<DriverEnd>> pass();
  // Sessions whose lease still runs.
  std::size_t live_sessions() const;

 private:
  struct Impl;
  DriverConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::headless
