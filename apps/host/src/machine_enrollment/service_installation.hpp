// What the enrollment actions need from the service installation: configuring the machine-host
// service (the enroll action keeps it configured and starts it last), installing and starting it,
// and switching the desktop-host service. The actions reach the services only through this
// interface; tests give their own to watch the order of the steps.
#pragma once

#include <cstdint>
#include <memory>

#include "service/install_checks.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_enrollment {

inline constexpr std::string_view kMachineHostService = "ZelvoMachineHost";
inline constexpr std::string_view kDesktopHostService = "ZelvoDesktopHost";

// A configured service whose handle is still open; closing it does nothing to the service.
class ConfiguredService {
 public:
  virtual ~ConfiguredService() = default;
  // `StartServiceW` with no arguments ("machine_service_start_failed").
  virtual Status start() = 0;
};

class ServiceInstallation {
 public:
  virtual ~ServiceInstallation() = default;
  // Configures `ZelvoMachineHost` with the binary path `"{svc}" --machine-host "{app}"`: stopped
  // if running, then set to start automatically (with its failure actions) or disabled.
  virtual Result<std::unique_ptr<ConfiguredService>> configure_machine_host(
      const service::InstalledApplication& installed, bool enable) = 0;
  // Configures `ZelvoMachineHost` enabled and starts it.
  virtual Status install_and_start_machine_host(const service::InstalledApplication& installed) = 0;
  // Verifies the requester as the desktop application, configures `ZelvoDesktopHost` for its
  // user and, when enabling, starts it.
  virtual Status switch_desktop_host(std::uint32_t requester_pid,
                                     const service::InstalledApplication& installed,
                                     bool enable) = 0;
};

// The service installation of this machine: the service control manager, waiting on the real
// clock.
ServiceInstallation& system_service_installation();

}  // namespace zelvo::machine_enrollment
