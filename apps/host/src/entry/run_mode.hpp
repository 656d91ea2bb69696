// Run-mode selection and the argument rules of the helper modes.
//
// The first argument selects the mode. Options are compared as exact, case-sensitive byte strings;
// no option takes a value joined with '='.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/common/error.hpp"

namespace zelvo::entry {

enum class RunMode {
  restart_services,  // --restart-enabled
  remove_services,   // --remove-services
  enroll_machine,    // --enroll-machine PIPE PID
  service_dispatch,  // anything else: one of the three service flavours
};

inline constexpr std::string_view kMachineHostService = "ZelvoMachineHost";
inline constexpr std::string_view kDesktopHostService = "ZelvoDesktopHost";
inline constexpr std::string_view kLauncherService = "ZelvoHost";

struct Selection {
  RunMode mode;
  std::string_view service_name;  // for service_dispatch only
};

// `args[0]` is the executable's own name.
Selection select_run_mode(std::span<const std::string> args);

// The caller process id of the enrollment helper: an unsigned 32-bit decimal number with an
// optional leading '+', nothing else. Missing or unparsable counts as 0.
std::uint32_t parse_process_id(std::optional<std::string_view> text);

inline constexpr std::string_view kEnrollPipePrefix = R"(\\.\pipe\zelvo-machine-enroll-)";

// At least 30 bytes, the prefix, then a UUID in any standard text form.
bool is_enrollment_pipe_name(std::string_view name);

struct EnrollmentArguments {
  std::string pipe_name;  // absent counts as empty
  std::uint32_t caller_process_id = 0;
};

// Step 1 of the enrollment helper: read the pipe name and the caller process id.
EnrollmentArguments read_enrollment_arguments(std::span<const std::string> args);

// Steps 2 and 3: the elevation check comes first, then the pipe name and process id rules.
Status check_enrollment_arguments(const EnrollmentArguments& arguments, bool elevated);

}  // namespace zelvo::entry
