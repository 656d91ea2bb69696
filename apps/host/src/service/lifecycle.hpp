// The service main of the three service flavours, their control handler and status reports.
//
// The dispatcher (entered by the service dispatch mode) runs `service_main` on a thread of its
// own. The service main reads the command line again to learn its flavour, validates the helper
// executable path and the SID before anything is registered, registers the control handler,
// reports running (stop accepted) and runs the flavour:
// - `ZelvoMachineHost`: one host thread runs the host run loop until it returns; its result
//   decides the exit code, and a thread that ends abnormally is "machine_host_worker_failed";
// - `ZelvoDesktopHost`: serves the desktop-host SAS broker until the stop signal;
// - `ZelvoHost`: the launcher loop, which keeps the desktop application running in the console
//   session (launcher.hpp).
// It then reports stopped with exit code 0, or 1 when the work ended with an error. No pending
// state is ever reported, so every flavour ends promptly once the stop signal is raised.
//
// Threads: the dispatcher's thread runs the control handler; the stop signal is the only state it
// shares with the service main (and the host thread, which waits on it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::service {

enum class Flavour { machine_host, desktop_host, launcher };

// What the service main reads from the command line (positions as in run-mode selection).
struct ServiceArguments {
  Flavour flavour = Flavour::launcher;
  std::string service_name;
  std::filesystem::path helper_path;  // absent counts as empty
  std::string enrolled_sid;           // not used by the machine-host flavour
};

// `args[0]` is the executable's own name.
ServiceArguments read_service_arguments(std::span<const std::string> args);

// The error text of a refused helper path or SID.
inline constexpr std::string_view kHelperPathRequired = "a full Host helper EXE path is required";

// The helper path must be absolute, its metadata readable, neither a directory nor a link, its
// file name present and not "..", with the extension "exe" in any case after a non-empty name;
// the SID (where the flavour uses one) 4 to 128 bytes beginning "S-1-". Else kHelperPathRequired.
std::expected<void, std::string> validate_service_arguments(const ServiceArguments& arguments);

// The stop signal's sending side, as the control handler holds it: stop (and the shutdown
// controls, which the services never accept) raise the signal once; a stop that arrives after
// the first was handled (no stop-pending state is reported, so the manager may send it) returns
// no error and changes nothing; interrogate answers no error; everything else is not implemented.
class ServiceControl {
 public:
  std::uint32_t handle(std::uint32_t control);
  StopSignal& stop() { return stop_; }

 private:
  StopSignal stop_;
};

// The status report of each moment: running (stop accepted), or stopped with exit code 0 or 1.
enum class ReportedState { running, stopped_ok, stopped_failed };

// The service main the dispatcher calls (a `platform::ServiceMain`).
void service_main();

// The work of a flavour once it reports running: returns when it has ended, its result deciding
// the exit code of the stopped report.
Status run_machine_host(const std::filesystem::path& helper_path, StopSignal& stop, Clock& clock);

}  // namespace zelvo::service
