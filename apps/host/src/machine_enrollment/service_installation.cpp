/*
 * Connects the `ServiceInstallation` interface used by the enrollment actions to this machine's
 * service control manager through the service module, waiting on the real clock.
 * `configure_machine_host` returns the configured service with its handle held open, so the caller
 * can start it later or drop it. The install and desktop-switch calls forward directly.
 * `system_service_installation` hands out one function-local static instance.
 */
#include "machine_enrollment/service_installation.hpp"

#include "service/installation.hpp"

namespace zelvo::machine_enrollment {

namespace {

// A configured service whose handle stays open until it is started or dropped.
class OpenService final : public ConfiguredService {
 public:
  explicit OpenService(platform::ServiceHandle handle) : handle_(std::move(handle)) {}
  Status start() override {
    // A failed start is reported as `machine_service_start_failed`, whatever the platform's cause.
    if (!platform::start_service(handle_)) return fail(code::machine_service_start_failed);
    return {};
  }

 private:
  platform::ServiceHandle handle_;
};

// The services of this machine, through its service control manager; waits on the real clock.
class SystemServices final : public ServiceInstallation {
 public:
  Result<std::unique_ptr<ConfiguredService>> configure_machine_host(
      const service::InstalledApplication& installed, bool enable) override {
    auto handle =
        service::configure_service(service::kMachineHostServiceName,
                                   service::machine_host_binary_path(installed), enable, clock_);
    // Configuration errors from the service module pass through unchanged.
    if (!handle) return fail(handle.error());
    return std::make_unique<OpenService>(std::move(*handle));
  }
  Status install_and_start_machine_host(const service::InstalledApplication& installed) override {
    return service::install_and_start_machine_host(installed, clock_);
  }
  Status switch_desktop_host(std::uint32_t requester_pid,
                             const service::InstalledApplication& installed, bool enable) override {
    return service::switch_desktop_host(requester_pid, installed, enable, clock_);
  }

 private:
  // Every call of this instance shares this one clock.
  Clock& clock_ = real_clock();
};

}  // namespace

ServiceInstallation& system_service_installation() {
  // The instance is built on first use, and since C++11 that initialization is thread-safe.
  static SystemServices installation;
  return installation;
}

}  // namespace zelvo::machine_enrollment
