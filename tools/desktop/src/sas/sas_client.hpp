// The desktop application as a secure attention client: it writes the 8-byte request to a SAS
// pipe (the desktop-host one, or the per-process one the launcher made for this process) and
// reads the one reply code.
//
//   zelvo-desktop.exe --send-sas [PIPE | --own-pipe]
//
// PIPE defaults to `\\.\pipe\ZelvoDesktopHost-SAS`; --own-pipe is `\\.\pipe\ZelvoHost-SAS-<pid>`
// of this process. Prints the reply code on standard output and exits with 0 for
// "sas_requested", 1 for any other reply; a pipe that cannot be reached, or that closes without a
// reply, gives `Error: "sas_pipe_unavailable"` on standard error and status 1.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::desktop {

inline constexpr std::string_view kSendSasOption = "--send-sas";
inline constexpr std::string_view kOwnPipeOption = "--own-pipe";
inline constexpr std::string_view kDesktopHostSasPipe = R"(\\.\pipe\ZelvoDesktopHost-SAS)";
inline constexpr std::string_view kPerProcessSasPipePrefix = R"(\\.\pipe\ZelvoHost-SAS-)";
inline constexpr std::string_view kSasRequest = "RHMBA72!";

// The per-process SAS pipe of this process.
std::string own_sas_pipe_name();

// Sends the request on `pipe_name` (waiting up to 3 seconds for the pipe to accept) and returns
// the reply code. Error: "sas_pipe_unavailable".
Result<std::string> send_sas_request(std::string_view pipe_name, Clock& clock = real_clock());

// Runs the client mode with the arguments after the option; returns the exit status.
int run_send_sas(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zelvo::desktop
