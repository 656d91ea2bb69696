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
#include <optional>
#include <string>
#include <string_view>

#include "headless/session_messages.hpp"
#include "machine_http/server_client.hpp"
#include "machine_http/signaling.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::headless {

inline constexpr Duration kPassWait = milliseconds(8);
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
  // Replace the machine's secure attention request and session information (tests).
  std::function<Status(std::uint32_t, std::optional<Instant>)> secure_attention;
  std::function<std::optional<platform::SessionInfoEx>(std::uint32_t)> session_info;
};

enum class DriverEnd { stopped, connection_closed };

// Runs until the stop signal (stopped), a closed connection (connection_closed) or an error code
// that ends the driver. Every session is ended on the way out.
Result<DriverEnd> run_session_driver(DriverInputs inputs);

}  // namespace zelvo::headless
