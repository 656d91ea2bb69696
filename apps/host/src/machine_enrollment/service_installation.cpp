#include "machine_enrollment/service_installation.hpp"

namespace zelvo::machine_enrollment {

namespace {

// The service installation (creating, reconfiguring and starting the services through the service
// control manager) is not part of this build yet: every call refuses rather than pretend.
class NotInstalled final : public ServiceInstallation {
 public:
  Result<std::unique_ptr<ConfiguredService>> configure_machine_host(
      const service::InstalledApplication&, bool) override {
    return fail(code::machine_service_install_failed);
  }
  Status install_and_start_machine_host(const service::InstalledApplication&) override {
    return fail(code::machine_service_install_failed);
  }
  Status switch_desktop_host(std::uint32_t, const service::InstalledApplication&, bool) override {
    return fail(code::machine_service_install_failed);
  }
};

}  // namespace

ServiceInstallation& system_service_installation() {
  static NotInstalled installation;
  return installation;
}

}  // namespace zelvo::machine_enrollment
