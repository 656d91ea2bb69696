#include "service/lifecycle.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "entry/run_mode.hpp"
#include "headless/host.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "sas/broker.hpp"
#include "service/install_checks.hpp"
#include "service/launcher.hpp"

namespace zelvo::service {

namespace {

bool ends_with_exe_ignoring_case(std::string_view name) {
  if (name.size() < 5) return false;  // a non-empty name before ".exe"
  const std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' &&
         (ext[3] | 0x20) == 'e';
}

// Reports one moment of the status table; the error is SetServiceStatus's.
platform::ServiceStatusResult report(platform::ServiceStatusHandle handle, ReportedState state) {
  platform::ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state =
      state == ReportedState::running ? platform::kServiceRunning : platform::kServiceStopped;
  status.controls_accepted = state == ReportedState::running ? platform::kServiceAcceptStop : 0;
  status.win32_exit_code = state == ReportedState::stopped_failed ? 1 : 0;
  return platform::set_service_status(handle, status);
}

std::uint32_t handle_control(std::uint32_t control, void* context) {
  return static_cast<ServiceControl*>(context)->handle(control);
}

// Blocks until the stop signal is raised (each wait bounded, the signal ends it at once).
void wait_for_stop(StopSignal& stop, Clock& clock) {
  while (!stop.wait_for(clock, seconds(60))) {
  }
}

// The desktop-host flavour: serves the desktop-host SAS broker until the stop signal. The broker
// is stopped before the stopped report, so that a service started again at once finds the pipe
// name free.
void run_desktop_host(const ServiceArguments& arguments, ServiceControl& control,
                      platform::ServiceStatusHandle handle, Clock& clock) {
  if (!sas_install_check(arguments.helper_path)) {
    report(handle, ReportedState::stopped_failed);  // "sas_protected_install_required"
    return;
  }
  auto broker = sas::start_broker(sas::BrokerMode::desktop_host, 0, arguments.enrolled_sid,
                                  arguments.helper_path, clock);
  if (!broker) {
    report(handle, ReportedState::stopped_failed);  // "sas_pipe_unavailable"
    return;
  }
  wait_for_stop(control.stop(), clock);
  broker->stop();
  report(handle, ReportedState::stopped_ok);
}

}  // namespace

ServiceArguments read_service_arguments(std::span<const std::string> args) {
  const auto at = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const entry::Selection selection = entry::select_run_mode(args);
  ServiceArguments out;
  out.service_name = std::string(selection.service_name);
  if (selection.service_name == entry::kMachineHostService) {
    out.flavour = Flavour::machine_host;
    out.helper_path = at(2);
  } else if (selection.service_name == entry::kDesktopHostService) {
    out.flavour = Flavour::desktop_host;
    out.helper_path = at(2);
    out.enrolled_sid = at(3);
  } else {
    out.flavour = Flavour::launcher;
    out.service_name = std::string(entry::kLauncherService);
    out.helper_path = at(1);
    out.enrolled_sid = at(2);
  }
  return out;
}

std::expected<void, std::string> validate_service_arguments(const ServiceArguments& arguments) {
  const auto refuse = [] { return std::unexpected(std::string(kHelperPathRequired)); };
  const std::filesystem::path& path = arguments.helper_path;
  if (path.empty() || !path.is_absolute()) return refuse();
  const auto attributes = platform::query_entry_attributes(path);
  if (!attributes || (attributes->attributes & (platform::kFileAttributeDirectory |
                                                platform::kFileAttributeReparsePoint)) != 0)
    return refuse();
  const std::string name = path.filename().string();
  if (name.empty() || name == ".." || !ends_with_exe_ignoring_case(name)) return refuse();
  if (arguments.flavour != Flavour::machine_host) {
    const std::string& sid = arguments.enrolled_sid;
    if (sid.size() < 4 || sid.size() > 128 || !sid.starts_with("S-1-")) return refuse();
  }
  return {};
}

std::uint32_t ServiceControl::handle(std::uint32_t control) {
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
    case platform::kServiceControlPreshutdown:
      // Raising is one-shot: once handled, a later stop finds it raised and changes nothing.
      stop_.raise();
      return platform::kErrorSuccess;
    case platform::kServiceControlInterrogate:
      return platform::kErrorSuccess;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

Status run_machine_host(const std::filesystem::path& helper_path, StopSignal& stop, Clock& clock) {
  // A host thread that ends without a result (an exception escaping it, or no thread at all)
  // is an abnormal end.
  std::optional<Status> result;
  try {
    std::thread host([&] {
      try {
        result = headless::run_host(helper_path, stop, clock);
      } catch (...) {
        result.reset();
      }
    });
    host.join();
  } catch (const std::system_error&) {
    return fail(code::machine_host_worker_failed);
  }
  if (!result) return fail(code::machine_host_worker_failed);
  return *result;
}

void service_main() {
  // The handler's context lives as long as the process: the dispatcher may still hold a control
  // for it while this function returns.
  static ServiceControl control;
  Clock& clock = real_clock();
  const std::vector<std::string> args = platform::process_command_line();
  const ServiceArguments arguments = read_service_arguments(args);
  if (!validate_service_arguments(arguments)) return;  // nothing registered, nothing reported

  const auto handle =
      platform::register_service_ctrl_handler(arguments.service_name, handle_control, &control);
  if (!handle) return;
  if (!report(*handle, ReportedState::running)) return;

  switch (arguments.flavour) {
    case Flavour::desktop_host:
      run_desktop_host(arguments, control, *handle, clock);
      return;
    case Flavour::machine_host: {
      const Status result = run_machine_host(arguments.helper_path, control.stop(), clock);
      report(*handle, result ? ReportedState::stopped_ok : ReportedState::stopped_failed);
      return;
    }
    case Flavour::launcher: {
      Launcher launcher(arguments.helper_path, arguments.enrolled_sid, clock);
      launcher.run(control.stop());
      report(*handle, ReportedState::stopped_ok);
      return;
    }
  }
}

}  // namespace zelvo::service
