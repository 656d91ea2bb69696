// The elevated enrollment process's exchange with the desktop application that started it: the
// caller verified by its image path, the caller's pipe opened and its server checked against the
// caller, one request read within 10 seconds, handled, and answered with one reply.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine_enrollment/enrollment.hpp"
#include "service/install_checks.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_enrollment {

inline constexpr Duration kRequestDeadline = std::chrono::seconds(10);
inline constexpr Duration kRequestPoll = std::chrono::milliseconds(10);

// Runs after the argument, elevation and installed-copy checks. The caller must be the installed
// desktop application and the pipe's server must be the caller; anything unexpected there, a late
// request or an unreadable one is "machine_enrollment_protocol_invalid" and gets no reply. A
// handled request gets exactly one reply: the action's, or the failure reply with its code (the
// action's code is returned even if that reply cannot be written).
Status serve_enrollment_request(std::string_view pipe_name, std::uint32_t caller_pid,
                                const service::InstalledApplication& installed,
                                const EnrollmentDependencies& deps = {});

}  // namespace zelvo::machine_enrollment
