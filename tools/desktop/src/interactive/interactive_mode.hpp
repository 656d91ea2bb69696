// The interactive copy: `zelvo-desktop.exe --host-only --minimized`, started by the launcher
// service as the enrolled user in the console session. It stays up until it is ended (SIGTERM,
// SIGINT or SIGHUP end it with status 0; the launcher kills it when the console session changes).
//
// It stands for the user's Ctrl+Alt+Del button: on SIGUSR1 it sends the secure attention request
// on its own per-process pipe `\\.\pipe\ZelvoHost-SAS-<pid>` and prints the reply code (or
// `Error: "sas_pipe_unavailable"`) as one line on standard output. Once its signals are set up it
// prints "ready", so a test knows when SIGUSR1 is safe to send.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::desktop {

inline constexpr std::string_view kHostOnlyOption = "--host-only";
inline constexpr std::string_view kMinimizedOption = "--minimized";

// Runs the interactive copy with the arguments after `--host-only`; returns the exit status.
int run_interactive(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zelvo::desktop
