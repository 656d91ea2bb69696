// The SAS broker: a pipe server thread owned by a service that sends Ctrl+Alt+Del on behalf of
// the desktop application. The client connects, writes the 8-byte request and reads one reply
// code; the server thread serves one client at a time (accept, verify, reply, linger, disconnect)
// until the broker is stopped.
//
// Two pipe modes:
// - desktop-host `\\.\pipe\ZelvoDesktopHost-SAS`, served for the life of the desktop-host
//   service: the client must run the desktop application (its image path, canonical, equals the
//   helper path) as the enrolled user (token user SID equal byte for byte) in a session other
//   than 0;
// - per-process `\\.\pipe\ZelvoHost-SAS-<pid>`, one for each desktop application copy the
//   launcher starts: the client must be that process.
//
// Threads: the server thread ("zelvo-service-sas") owns the pipe while it runs; the only state it
// shares with the broker's owner is the stop flag. Impersonation stays on the server thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::sas {

enum class BrokerMode { desktop_host, per_process };

inline constexpr std::string_view kDesktopHostPipeName = R"(\\.\pipe\ZelvoDesktopHost-SAS)";
inline constexpr std::string_view kPerProcessPipePrefix = R"(\\.\pipe\ZelvoHost-SAS-)";
// The one request a client may send, as one message.
inline constexpr std::string_view kSasRequest = "RHMBA72!";
// Requests and replies fit pipe buffers of this size; a larger message is refused.
inline constexpr std::uint32_t kPipeBufferBytes = 64;

// The server thread's pace and limits.
inline constexpr milliseconds kAcceptPoll{10};
inline constexpr Duration kRequestPoll = milliseconds(2);
inline constexpr Duration kLingerPoll = milliseconds(1);
inline constexpr Duration kRequestDeadline = milliseconds(500);
inline constexpr Duration kLinger = milliseconds(750);

// The pipe name of a broker: the desktop-host pipe, or the per-process pipe of `process_id`.
std::string broker_pipe_name(BrokerMode mode, std::uint32_t process_id);

// A running broker. Destroying it (or `stop`) sets the stop flag and returns once the server
// thread has ended; the pipe is closed after that, so its name is free again.
class Broker {
 public:
  struct State;
  Broker(std::unique_ptr<State> state, std::thread thread);
  ~Broker();
  Broker(Broker&&) noexcept;
  Broker& operator=(Broker&&) noexcept;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Stops the server thread and waits for it; safe to call more than once.
  void stop();
  const std::string& pipe_name() const;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// Creates the broker's pipe (one instance, readable and writable by LocalSystem and the enrolled
// user only) and starts its server thread. `expected_pid` is the launched process (per-process
// mode; ignored in desktop-host mode); `enrolled_sid` the enrolled user's SID text;
// `helper_path` the desktop application path. `clock` must outlive the broker.
// Error: "sas_pipe_unavailable" (descriptor, pipe or thread could not be created, or the name is
// taken).
Result<Broker> start_broker(BrokerMode mode, std::uint32_t expected_pid, std::string enrolled_sid,
                            std::filesystem::path helper_path, Clock& clock = real_clock());

}  // namespace zelvo::sas
