// hostctl's service subcommands: the simulated machine's services as `sc query` shows them,
// starting and stopping one, and the machine's service control manager process itself. A failed
// service manager call is {"error":"win32_error_N"} with the Win32 error number N.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/common/error.hpp"

namespace zelvo::hostctl {

// `services`: {"services":[{"name","displayName","state","startType","binaryPath","account",
// "processId","win32ExitCode","serviceExitCode","failureActions":{"resetPeriod",
// "actions":[{"type","delay"}]}}]}, in name order. States and start types are the names `sc`
// shows ("RUNNING", "AUTO_START", ...).
Result<std::string> services(std::span<const std::string> args);

// The names `sc` shows for a service state and a start type ("UNKNOWN" for any other number).
std::string_view state_name(std::uint32_t state);
std::string_view start_type_name(std::uint32_t type);

// `service-start NAME`: starts the service and prints it as `services` does.
Result<std::string> service_start(std::span<const std::string> args);

// `service-stop NAME`: sends the stop control, waits (at most 25 s) until the service has
// stopped and prints it; "machine_service_stop_failed" when it does not stop in time.
Result<std::string> service_stop(std::span<const std::string> args);

// `service-manager start`: starts this machine's service control manager (zelvo-scm, found beside
// hostctl or in the build tree's tools/scm) detached from hostctl and waits until it takes
// requests: {"serviceManager":"running"}. `service-manager stop`: asks it to stop its services
// and end: {"serviceManager":"stopped"}.
Result<std::string> service_manager(std::span<const std::string> args);

}  // namespace zelvo::hostctl
