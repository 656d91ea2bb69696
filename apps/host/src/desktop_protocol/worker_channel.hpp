// The channel to a desktop worker: starting the desktop application in worker mode in the
// console session under a copy of the service's LocalSystem token, the private message pipe it
// connects to (checked to be the started process), the one-request-one-reply exchange with its
// size limits and time-outs, and closing the worker.
//
// A `WorkerSession` is owned and used by one thread (the session driver's). It keeps the buffers
// of the frame path (request text, reply buffer, parser, decoded reply) between exchanges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_protocol/messages.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process_control.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::desktop_protocol {

// A request or reply of this many bytes or more is refused.
inline constexpr std::size_t kMaxMessageBytes = 1'810'000;
inline constexpr std::uint32_t kPipeOutBuffer = 1'810'000;
inline constexpr std::uint32_t kPipeInBuffer = 16'384;
inline constexpr Duration kConnectTimeout = std::chrono::seconds(3);
inline constexpr Duration kConnectPoll = std::chrono::milliseconds(2);
inline constexpr Duration kReplyTimeout = std::chrono::seconds(3);
inline constexpr Duration kReplyPoll = std::chrono::milliseconds(1);
inline constexpr Duration kStopGrace = std::chrono::milliseconds(1200);

inline constexpr std::string_view kWorkerPipePrefix = "\\\\.\\pipe\\zelvo-desktop-service-";
// Only LocalSystem may open the pipe.
inline constexpr std::string_view kWorkerPipeSddl = "D:P(A;;GA;;;SY)";
inline constexpr std::string_view kWorkerOption = "--service-desktop-worker";
inline constexpr std::string_view kWorkerDesktop = "winsta0\\default";

class WorkerSession {
 public:
  // A session over a connected pipe and its started worker process. `start_worker` is the way to
  // get a verified one; tests build sessions over their own pipes.
  WorkerSession(std::string session_id, platform::PipeHandle pipe, platform::ProcessHandle process,
                Clock& clock);
  // Closes the worker as `close_worker` does, if that has not happened yet.
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  const std::string& session_id() const noexcept { return session_id_; }
  bool broken() const noexcept { return broken_; }
  bool closed() const noexcept { return closed_; }
  std::uint32_t worker_process_id() const noexcept { return process_.process_id(); }
  Clock& clock() const noexcept { return *clock_; }

  // The lease deadline: unset until the first renewal.
  std::optional<Instant> lease_deadline;

 private:
  friend Result<const Reply*> exchange(WorkerSession&, const WorkerRequest&);
  friend void close_worker(WorkerSession&);
  friend void close_unverified(WorkerSession&);
  friend Result<std::unique_ptr<WorkerSession>> start_worker(const std::filesystem::path&,
                                                             std::string_view, std::uint32_t,
                                                             Clock&);

  std::string session_id_;
  platform::PipeHandle pipe_;
  platform::ProcessHandle process_;
  Clock* clock_;
  bool broken_ = false;
  bool closed_ = false;
  bool verified_ = true;

  // Frame path buffers, reused by every exchange.
  std::string request_text_;
  std::vector<char> reply_buffer_;
  json::StrictParser parser_;
  Reply reply_;
};

// The worker's command line: "APP" --service-desktop-worker "PIPE" SERVICE_PID SESSION CONSOLE.
std::string worker_command_line(const std::filesystem::path& desktop_application,
                                std::string_view pipe_name, std::uint32_t service_process_id,
                                std::string_view session_id, std::uint32_t console_session_id);

// Starts the desktop application in worker mode in the console session and waits for it to
// connect to its pipe. Codes: "service_worker_session_invalid", then
// "service_worker_protected_install_required", "service_worker_identity_invalid",
// "service_worker_privilege_required", "service_worker_unavailable" in the order of the checks.
// A started worker that fails to connect, or whose pipe was taken by another process, is ended.
Result<std::unique_ptr<WorkerSession>> start_worker(
    const std::filesystem::path& desktop_application, std::string_view session_id,
    std::uint32_t console_session_id, Clock& clock);

// Writes one request and waits up to 3 seconds for its one reply, which is decoded into the
// session's reply (valid until the next exchange or the close; a frame's image text is not copied
// out of the session's reply buffer, see `ImageText`). A transport failure is
// "service_worker_unavailable", a request or reply that is too large or does not decode
// "service_worker_protocol_invalid"; either breaks the session, and a broken session fails every
// later exchange with "service_worker_unavailable" without touching the pipe. A reply that comes
// with a second message behind it, or a message that arrives unasked, is refused the same way so
// that a reply can never be taken for the answer to a later request.
Result<const Reply*> exchange(WorkerSession& session, const WorkerRequest& request);

// Writes "stop", waits up to 1200 ms for the worker to end, ends it otherwise, and releases the
// pipe and the process. Idempotent.
void close_worker(WorkerSession& session);

}  // namespace zelvo::desktop_protocol
