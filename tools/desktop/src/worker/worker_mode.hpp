// Worker mode: `zelvo-desktop.exe --service-desktop-worker "PIPE" SERVICE_PID SESSION_ID
// CONSOLE_SESSION_ID`, started by the host service for one remote session.
//
// The worker connects to PIPE (`\\.\pipe\zelvo-desktop-service-<uuid>`) within 3 seconds, checks
// that the pipe's server is the process SERVICE_PID, then answers every request with one reply
// (see worker/session.hpp) until it is told to stop or the pipe closes; both end it with status 0.
// Bad arguments, a pipe that cannot be reached or belongs to another process, and a failed write
// end it with status 1 and one line, `Error: "code"`, on standard error.
//
// Applied input is logged to `$ZELVO_MACHINE_ROOT/desktop/input.jsonl`, one JSON line per event.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "zelvo/common/error.hpp"

namespace zelvo::desktop {

inline constexpr std::string_view kWorkerOption = "--service-desktop-worker";
inline constexpr std::string_view kWorkerPipePrefix = R"(\\.\pipe\zelvo-desktop-service-)";

struct WorkerArguments {
  std::string pipe_name;
  std::int32_t service_process_id = 0;
  std::string session_id;
  std::uint32_t console_session_id = 0;
};

// The four arguments after the option: the pipe name with a lower-case hyphenated UUID, the
// service's process id (decimal, positive), the session identifier (a UUID text) and the console
// session id (decimal, neither 0 nor 0xFFFFFFFF). Failure: "service_worker_session_invalid".
Result<WorkerArguments> parse_worker_arguments(std::span<const std::string> args);

// Runs worker mode with the arguments after the option; returns the process exit status.
int run_worker(std::span<const std::string> args, std::ostream& err);

}  // namespace zelvo::desktop
