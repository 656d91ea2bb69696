// Installation of the two services this executable registers itself, `ZelvoMachineHost` and
// `ZelvoDesktopHost` (own-process services under LocalSystem whose binary paths name the installed
// executables), and the two maintenance runs over them.
//
// Ownership: a service with one of these names is ours only when its binary path is the expected
// command line (ignoring ASCII case), its account is LocalSystem (ignoring case) and its type is
// exactly own-process. Anything else is "machine_existing_service_conflict", and such a service
// is left as it was found.
//
// Stopping: a service that runs is sent one stop control and its status is polled every 100 ms
// until it reports stopped, at most 20 s when configuring and 25 s when removing; past that the
// result is "machine_service_stop_failed" and the service keeps its start type. Every wait goes
// through the given clock.
//
// The `ZelvoHost` launcher service is never created, changed, started or removed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"
#include "service/install_checks.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::service {

inline constexpr std::string_view kMachineHostServiceName = "ZelvoMachineHost";
inline constexpr std::string_view kDesktopHostServiceName = "ZelvoDesktopHost";
// Display names must be unique among the services of a machine (the service manager refuses a
// second service under a display name in use), so each service has its own.
inline constexpr std::string_view kMachineHostDisplayName = "Zelvo machine Host";
inline constexpr std::string_view kDesktopHostDisplayName = "Zelvo desktop Host";

inline constexpr Duration kConfigureStopDeadline = seconds(20);
inline constexpr Duration kRemoveStopDeadline = seconds(25);
inline constexpr Duration kStopPoll = milliseconds(100);
// Bounds of the configuration query's size probe.
inline constexpr std::uint32_t kMaxServiceConfigBytes = 32768;

// Failure actions of an enabled service: restart after 5 s, then after 15 s, then nothing; the
// count is reset after a day without a failure.
platform::FailureActions enabled_failure_actions();

// `"{svc}" --machine-host "{app}"`.
std::string machine_host_binary_path(const InstalledApplication& installed);
// `"{svc}" --desktop-host "{app}" "{sid}"`.
std::string desktop_host_binary_path(const InstalledApplication& installed, std::string_view sid);

// Whether `binary_path` is a desktop-host command line of this installation: in ASCII lower case
// it begins with `"{svc}" --desktop-host "{app}" "` and ends with a double quote, and the text
// between, read from the original (so the SID's upper-case "S" stands), is a SID of 4 to 128
// bytes beginning "S-1-" made only of digits, '-' and 'S'.
bool is_desktop_host_binary_path(std::string_view binary_path,
                                 const InstalledApplication& installed);

// Account LocalSystem (ignoring ASCII case) and type exactly own-process.
bool runs_as_own_local_system_process(const platform::ServiceConfig& config);

// Configures service `name` with the expected binary path: created (start automatic) when missing
// and `enable` is set, checked for ownership when present, stopped if it runs, then set to start
// automatically with the failure actions above (`enable`) or disabled. Returns the open service
// handle (query and change configuration, query status, start, stop) for the caller to start.
// Codes: "machine_admin_required" (no manager for creating), "machine_service_install_failed",
// "machine_enrollment_protocol_invalid" (unreadable configuration or status),
// "machine_existing_service_conflict", "machine_service_stop_failed".
Result<platform::ServiceHandle> configure_service(std::string_view name,
                                                  std::string_view binary_path, bool enable,
                                                  Clock& clock);

// Configures `ZelvoMachineHost` enabled and starts it ("machine_service_start_failed").
Status install_and_start_machine_host(const InstalledApplication& installed, Clock& clock);

// Verifies the requester (its image is the installed desktop application; its token's user SID
// names the service's user) and configures `ZelvoDesktopHost` for that user, enabled and started,
// or disabled.
Status switch_desktop_host(std::uint32_t requester_pid, const InstalledApplication& installed,
                           bool enable, Clock& clock);

// The maintenance runs over `ZelvoMachineHost`, then `ZelvoDesktopHost`, stopping at the first
// failure; a service that does not exist is skipped.
enum class Maintenance {
  restart,  // start each service of ours that is enabled and stopped
  remove,   // stop (25 s at most) and delete each service of ours
};
Status maintain_services(const InstalledApplication& installed, Maintenance maintenance,
                         Clock& clock);

}  // namespace zelvo::service
