// Session launch: starts the desktop application as the enrolled user in a terminal-services
// session, with a per-process SAS broker for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_control.hpp"
#include "sas/broker.hpp"
#include "zelvo/common/clock.hpp"

namespace zelvo::service {

// The error text of a console user who is not the enrolled user.
inline constexpr std::string_view kUserNotEnrolled =
    "Active Windows user is not enrolled for this Host service";

// A launched copy of the desktop application. Dropping it does not end the process; it stops
// the process's SAS broker.
struct LaunchedProcess {
  platform::ProcessHandle process;
  std::uint32_t process_id = 0;
  std::uint32_t session_id = 0;
  std::optional<sas::Broker> broker;
};

// Starts `"helper" --host-only --minimized` as the user of `session`, who must be
// `enrolled_sid` (compared ignoring ASCII case), with that user's environment block. When the
// helper passes the SAS install check, a per-process SAS broker is started for the new process
// (`clock` must outlive it); a broker that cannot start is dropped and the launch still
// succeeds. Errors are texts: the failing system call and its error, or kUserNotEnrolled.
std::expected<LaunchedProcess, std::string> launch_in_session(
    const std::filesystem::path& helper_path, std::uint32_t session, std::string_view enrolled_sid,
    Clock& clock = real_clock());

}  // namespace zelvo::service
