// Platform calls of the service control manager: the manager side (`OpenSCManagerW`,
// `OpenServiceW`, `CreateServiceW`, `DeleteService`, `QueryServiceConfigW`,
// `QueryServiceConfig2W`/`ChangeServiceConfig2W` for failure actions, `QueryServiceStatusEx`,
// `ChangeServiceConfigW`, `StartServiceW`, `ControlService`, `EnumServicesStatusExW`) and the
// service side (`StartServiceCtrlDispatcherW`, `RegisterServiceCtrlHandlerExW`,
// `SetServiceStatus`). Every call returns what the Windows call returns: a value or handle, or the
// Win32 error number. Strings are UTF-8 here; the Windows implementation converts, and text that
// is not valid UTF-16 fails its call with ERROR_NO_UNICODE_TRANSLATION.
//
// Linux stand-in (posix/service_manager.cpp, with the manager process in
// posix/service_control_manager.cpp): the simulated machine's service control manager is one
// process per machine root, `zelvo-scm` (tools/scm), which tests, the demo and
// `hostctl service-manager start` start. It owns every service process; it ends when told, on
// SIGTERM, or (started with --attached) when its parent ends, and stops its services first.
//
//   system/services/NAME.json   one record per service (NAME in lower case: service names compare
//                               ignoring ASCII case): configuration, failure actions and the
//                               status last recorded; replaced by rename under the lock below
//   system/services/.lock       flock'ed exclusively by every writer (clients and the manager),
//                               so concurrent changes from several processes are never lost
//   system/services/manager     the manager's SOCK_SEQPACKET socket (0600 root): start, control
//                               and the manager's own shutdown
//   system/services/manager.lock  held by the running manager; no holder means no manager, and
//                               every call answers RPC_S_SERVER_UNAVAILABLE as Windows would
//                               without its service control manager
//
// Configuration calls (create, delete, change, failure actions) and queries work on the records
// directly. Starting a service asks the manager, which splits the binary path the Windows way,
// runs it as LocalSystem (root) in a new session with the manager's environment, and hands the
// process a pair of sockets (descriptors 3 and 4, named by ZELVO_SERVICE_CONTROLLER). Only such a
// process can enter the dispatcher: any other gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. The
// dispatcher connects over them, runs the service main on a thread of its own and answers
// controls (stop, interrogate) on the calling thread through the registered handler; status
// reports travel to the manager, which records them. A service process that ends without having
// reported SERVICE_STOPPED is recorded stopped with ERROR_PROCESS_ABORTED, and its failure actions
// apply: the failure count (reset once the reset period has passed without a failure) picks the
// action, the last one repeating; a restart action starts the service again after its delay.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32_error.hpp"

namespace zelvo::platform {

template <class T>
using ServiceResult = std::expected<T, std::uint32_t>;
using ServiceStatusResult = std::expected<void, std::uint32_t>;

// Service manager access rights.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;

// Service access rights.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceDelete = 0x00010000;  // DELETE
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// Service types.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;

// Start types; kServiceNoChange leaves a value as it is.
inline constexpr std::uint32_t kServiceBootStart = 0;
inline constexpr std::uint32_t kServiceSystemStart = 1;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceNoChange = 0xFFFFFFFF;

inline constexpr std::uint32_t kServiceErrorNormal = 1;

// Current states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Controls, and the controls a service accepts.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlPreshutdown = 0x0F;
inline constexpr std::uint32_t kServiceAcceptStop = 0x01;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x02;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x04;
inline constexpr std::uint32_t kServiceAcceptPreshutdown = 0x100;

// Failure action types.
inline constexpr std::uint32_t kScActionNone = 0;
inline constexpr std::uint32_t kScActionRestart = 1;
inline constexpr std::uint32_t kScActionReboot = 2;
inline constexpr std::uint32_t kScActionRunCommand = 3;

// The account a service runs under when none is named.
inline constexpr std::string_view kLocalSystemAccount = "LocalSystem";

// The fixed part of `QUERY_SERVICE_CONFIGW` on 64-bit Windows; the strings follow it in the
// caller's buffer as UTF-16 with terminators.
inline constexpr std::uint32_t kQueryServiceConfigFixedBytes = 64;

// `SERVICE_STATUS_PROCESS`.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// `QUERY_SERVICE_CONFIGW`.
struct ServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::string binary_path_name;
  std::string load_order_group;
  std::vector<std::string> dependencies;
  std::string service_start_name;
  std::string display_name;
  std::uint32_t tag_id = 0;
};

// `SC_ACTION` and `SERVICE_FAILURE_ACTIONSW` (no reboot message, no command).
struct ServiceAction {
  std::uint32_t type = kScActionNone;
  std::uint32_t delay_ms = 0;
  friend bool operator==(const ServiceAction&, const ServiceAction&) = default;
};
struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<ServiceAction> actions;
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// What `CreateServiceW` takes; `account` unset is LocalSystem, and there is no load-order group,
// tag, dependency or password.
struct ServiceCreation {
  std::string name;
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path_name;
  std::optional<std::string> account;
};

// One entry of `EnumServicesStatusExW`.
struct EnumeratedService {
  std::string service_name;
  std::string display_name;
  ServiceStatus status;
};

// `SC_HANDLE` of the service control manager; closed (`CloseServiceHandle`) when destroyed.
class ServiceManagerHandle {
 public:
  ServiceManagerHandle() = default;
  explicit ServiceManagerHandle(std::uint32_t access) : valid_(true), access_(access) {}
  bool valid() const noexcept { return valid_; }
  std::uint32_t access() const noexcept { return access_; }

#ifdef _WIN32
  // Copies share the system handle, which is closed with the last of them.
  ServiceManagerHandle(std::shared_ptr<void> native, std::uint32_t access)
      : valid_(native != nullptr), access_(access), native_(std::move(native)) {}
  void* native() const noexcept {
    return native_.get();
  }
#endif

 private:
  bool valid_ = false;
  std::uint32_t access_ = 0;
#ifdef _WIN32
  std::shared_ptr<void> native_;
#endif
};

// `SC_HANDLE` of one service; closed when destroyed. It names the service as it was opened, so
// later calls see the service's state at the time they are made (a deleted service answers
// ERROR_SERVICE_DOES_NOT_EXIST or ERROR_SERVICE_MARKED_FOR_DELETE).
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(std::string name, std::uint32_t access)
      : valid_(true), name_(std::move(name)), access_(access) {}
  bool valid() const noexcept { return valid_; }
  const std::string& name() const noexcept { return name_; }
  std::uint32_t access() const noexcept { return access_; }

#ifdef _WIN32
  // Copies share the system handle, which is closed with the last of them.
  ServiceHandle(std::shared_ptr<void> native, std::string name, std::uint32_t access)
      : valid_(native != nullptr),
        name_(std::move(name)),
        access_(access),
        native_(std::move(native)) {}
  void* native() const noexcept {
    return native_.get();
  }
#endif

 private:
  bool valid_ = false;
  std::string name_;
  std::uint32_t access_ = 0;
#ifdef _WIN32
  std::shared_ptr<void> native_;
#endif
};

// `OpenSCManagerW(nullptr, nullptr, access)`: the local machine's default database.
ServiceResult<ServiceManagerHandle> open_sc_manager(std::uint32_t access);
// `OpenServiceW`.
ServiceResult<ServiceHandle> open_service(const ServiceManagerHandle& manager,
                                          std::string_view name, std::uint32_t access);
// `CreateServiceW` (needs kScManagerCreateService); the new service is stopped.
ServiceResult<ServiceHandle> create_service(const ServiceManagerHandle& manager,
                                            const ServiceCreation& creation, std::uint32_t access);
// `DeleteService` (needs DELETE): a stopped service goes at once, a running one is marked for
// deletion and goes when it stops.
ServiceStatusResult delete_service(const ServiceHandle& service);

// `QueryServiceConfigW` into a buffer of `buffer_size` bytes. A buffer too small for the fixed
// part and the strings is ERROR_INSUFFICIENT_BUFFER with `bytes_needed` set, so the caller can
// probe with 0 first.
ServiceResult<ServiceConfig> query_service_config(const ServiceHandle& service,
                                                  std::uint32_t buffer_size,
                                                  std::uint32_t& bytes_needed);
// `QueryServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)`.
ServiceResult<FailureActions> query_service_failure_actions(const ServiceHandle& service);
// `QueryServiceStatusEx(SC_STATUS_PROCESS_INFO)`.
ServiceResult<ServiceStatus> query_service_status(const ServiceHandle& service);
// `ChangeServiceConfigW` changing only the start type (every other argument "no change").
ServiceStatusResult change_service_start_type(const ServiceHandle& service,
                                              std::uint32_t start_type);
// `ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)`; a restart action needs the handle's
// SERVICE_START right as well.
ServiceStatusResult set_service_failure_actions(const ServiceHandle& service,
                                                const FailureActions& actions);
// `StartServiceW` with no arguments. Returns once the service process has connected its
// dispatcher (the service is then start-pending or further).
ServiceStatusResult start_service(const ServiceHandle& service);
// `ControlService`: delivers `control` to the service's handler and returns the status after it.
ServiceResult<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control);
// `EnumServicesStatusExW(SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL)` (needs
// kScManagerEnumerateService), in name order.
ServiceResult<std::vector<EnumeratedService>> enum_services(const ServiceManagerHandle& manager);

// The service side.

// `StartServiceCtrlDispatcherW` with one entry (`service_name`, `service_main`) and the
// terminating empty entry. Connects the process to the service control manager that started it,
// runs `service_main` on a thread of its own, and serves controls on the calling thread until the
// service main has returned. Returns 0 or the system error
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT for a process the manager did not start).
// A service main that returns without having reported SERVICE_STOPPED leaves a service that
// nothing runs. Here the call then returns and the process is expected to end; the manager
// records the service stopped with ERROR_PROCESS_ABORTED and applies its failure actions. The
// Windows dispatcher would wait for ever instead, so the Windows build ends the process itself
// (exit code ERROR_PROCESS_ABORTED), which the Windows manager records and answers the same way.
using ServiceMain = void (*)();
std::uint32_t start_service_ctrl_dispatcher(std::string_view service_name,
                                            ServiceMain service_main);

// `HandlerEx` without event data: returns NO_ERROR, or an error such as
// ERROR_CALL_NOT_IMPLEMENTED for a control it does not handle. Runs on the dispatcher's thread.
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, void* context);

// `SERVICE_STATUS_HANDLE` (a pointer-sized value on Windows); never closed.
class ServiceStatusHandle {
 public:
  ServiceStatusHandle() = default;
  explicit ServiceStatusHandle(std::uintptr_t id) : id_(id) {}
  bool valid() const noexcept { return id_ != 0; }
  std::uintptr_t id() const noexcept { return id_; }

 private:
  std::uintptr_t id_ = 0;
};

// `RegisterServiceCtrlHandlerExW(service_name, handler, context)`: only inside a service main
// that the dispatcher runs (else ERROR_SERVICE_NOT_IN_EXE).
ServiceResult<ServiceStatusHandle> register_service_ctrl_handler(std::string_view service_name,
                                                                 ServiceControlHandler handler,
                                                                 void* context);
// `SetServiceStatus` (the process id member is ignored): returns once the manager has recorded
// the status.
ServiceStatusResult set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace zelvo::platform
