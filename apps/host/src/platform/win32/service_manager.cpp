// The service control manager calls over the Windows service manager: the client calls on
// service handles, and the dispatcher side a service process runs. See
// platform/service_manager.hpp.
#include "platform/service_manager.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/refusals.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

using win32::UniqueServiceHandle;

// Answers the manager gives in pieces are read into buffers of at most this size.
constexpr DWORD kMaxAnswerBytes = 16u << 20;
constexpr std::uint32_t kMaxConfigBytes = 64u << 10;

std::uint32_t last_error() {
  return static_cast<std::uint32_t>(::GetLastError());
}

// The manager's handle shared by the copies of one interface handle; the last copy closes it.
std::shared_ptr<void> share(UniqueServiceHandle handle) {
  auto owner = std::make_shared<UniqueServiceHandle>(std::move(handle));
  const SC_HANDLE raw = owner->get();
  return std::shared_ptr<void>(std::move(owner), raw);
}

SC_HANDLE native(const ServiceManagerHandle& manager) {
  return manager.valid() ? static_cast<SC_HANDLE>(manager.native()) : nullptr;
}
SC_HANDLE native(const ServiceHandle& service) {
  return service.valid() ? static_cast<SC_HANDLE>(service.native()) : nullptr;
}

// A string from an answer: null is empty; text that is not valid UTF-16 fails.
std::expected<std::string, std::uint32_t> text(const wchar_t* value) {
  if (value == nullptr) return std::string();
  auto converted = win32::to_utf8(value);
  if (!converted) return std::unexpected(static_cast<std::uint32_t>(converted.error()));
  return std::move(*converted);
}

// SERVICE_STATUS or SERVICE_STATUS_PROCESS; only the latter names the process.
template <class NativeStatus>
ServiceStatus from_native(const NativeStatus& s) {
  ServiceStatus out;
  out.service_type = s.dwServiceType;
  out.current_state = s.dwCurrentState;
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_specific_exit_code = s.dwServiceSpecificExitCode;
  out.check_point = s.dwCheckPoint;
  out.wait_hint = s.dwWaitHint;
  if constexpr (requires { s.dwProcessId; }) out.process_id = s.dwProcessId;
  return out;
}

// A buffer aligned for the structures the manager writes at its start.
class AnswerBuffer {
 public:
  explicit AnswerBuffer(DWORD bytes) : words_((bytes + 7) / 8), bytes_(bytes) {}
  LPBYTE data() { return words_.empty() ? nullptr : reinterpret_cast<LPBYTE>(words_.data()); }
  DWORD size() const { return bytes_; }
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(words_.data());
  }

 private:
  std::vector<std::uint64_t> words_;
  DWORD bytes_;
};

}  // namespace

ServiceResult<ServiceManagerHandle> open_sc_manager(std::uint32_t access) {
  UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return std::unexpected(last_error());
  return ServiceManagerHandle(share(std::move(manager)), access);
}

ServiceResult<ServiceHandle> open_service(const ServiceManagerHandle& manager,
                                          std::string_view name, std::uint32_t access) {
  const SC_HANDLE scm = native(manager);
  if (scm == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (!valid_service_name(name)) return std::unexpected(kErrorInvalidName);
  const auto wide = win32::to_wide(name);
  if (!wide) return std::unexpected(static_cast<std::uint32_t>(wide.error()));
  UniqueServiceHandle service(::OpenServiceW(scm, wide->c_str(), access));
  if (!service) return std::unexpected(last_error());
  return ServiceHandle(share(std::move(service)), std::string(name), access);
}

ServiceResult<ServiceHandle> create_service(const ServiceManagerHandle& manager,
                                            const ServiceCreation& creation, std::uint32_t access) {
  const SC_HANDLE scm = native(manager);
  if (scm == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (const auto refused = service_creation_refusal(creation)) return std::unexpected(*refused);
  const std::uint32_t type = creation.service_type;
  const auto name = win32::to_wide(creation.name);
  const auto display = win32::to_wide(creation.display_name);
  const auto path = win32::to_wide(creation.binary_path_name);
  const auto account = win32::to_wide(creation.account.value_or(std::string()));
  if (!name || !display || !path || !account) return std::unexpected(kErrorNoUnicodeTranslation);
  UniqueServiceHandle service(
      ::CreateServiceW(scm, name->c_str(), display->empty() ? nullptr : display->c_str(), access,
                       type, creation.start_type, creation.error_control, path->c_str(), nullptr,
                       nullptr, nullptr, creation.account ? account->c_str() : nullptr, nullptr));
  if (!service) return std::unexpected(last_error());
  return ServiceHandle(share(std::move(service)), creation.name, access);
}

ServiceStatusResult delete_service(const ServiceHandle& service) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (!::DeleteService(h)) return std::unexpected(last_error());
  return {};
}

ServiceResult<ServiceConfig> query_service_config(const ServiceHandle& service,
                                                  std::uint32_t buffer_size,
                                                  std::uint32_t& bytes_needed) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  // The manager's answer is at most 8 KiB, so a larger buffer than this answers the same.
  AnswerBuffer buffer(std::min<std::uint32_t>(buffer_size, kMaxConfigBytes));
  DWORD needed = 0;
  if (!::QueryServiceConfigW(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                             buffer.size(), &needed)) {
    const std::uint32_t error = last_error();
    if (error == kErrorInsufficientBuffer) bytes_needed = needed;
    return std::unexpected(error);
  }
  const auto& raw = *buffer.as<QUERY_SERVICE_CONFIGW>();
  ServiceConfig config;
  config.service_type = raw.dwServiceType;
  config.start_type = raw.dwStartType;
  config.error_control = raw.dwErrorControl;
  config.tag_id = raw.dwTagId;
  auto binary = text(raw.lpBinaryPathName);
  auto group = text(raw.lpLoadOrderGroup);
  auto account = text(raw.lpServiceStartName);
  auto display = text(raw.lpDisplayName);
  if (!binary || !group || !account || !display) return std::unexpected(kErrorNoUnicodeTranslation);
  config.binary_path_name = std::move(*binary);
  config.load_order_group = std::move(*group);
  config.service_start_name = std::move(*account);
  config.display_name = std::move(*display);
  // The dependencies are a list of strings ended by an empty one.
  for (const wchar_t* d = raw.lpDependencies; d != nullptr && *d != L'\0'; d += wcslen(d) + 1) {
    auto dependency = text(d);
    if (!dependency) return std::unexpected(dependency.error());
    config.dependencies.push_back(std::move(*dependency));
  }
  return config;
}

ServiceResult<FailureActions> query_service_failure_actions(const ServiceHandle& service) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  // A first buffer that holds the usual answer; a larger one is read again at the size named (and
  // once more if the configuration grew in between).
  DWORD needed = 512;
  for (int attempt = 0; attempt < 3; ++attempt) {
    AnswerBuffer buffer(needed);
    DWORD again = 0;
    if (::QueryServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), buffer.size(),
                               &again)) {
      const auto& raw = *buffer.as<SERVICE_FAILURE_ACTIONSW>();
      FailureActions out;
      out.reset_period_s = raw.dwResetPeriod;
      for (DWORD i = 0; raw.lpsaActions != nullptr && i < raw.cActions; ++i)
        out.actions.push_back(
            {static_cast<std::uint32_t>(raw.lpsaActions[i].Type), raw.lpsaActions[i].Delay});
      return out;
    }
    const std::uint32_t error = last_error();
    if (error != kErrorInsufficientBuffer || again <= needed || again > kMaxAnswerBytes)
      return std::unexpected(error);
    needed = again;
  }
  return std::unexpected(kErrorInsufficientBuffer);
}

ServiceResult<ServiceStatus> query_service_status(const ServiceHandle& service) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed))
    return std::unexpected(last_error());
  return from_native(status);
}

ServiceStatusResult change_service_start_type(const ServiceHandle& service,
                                              std::uint32_t start_type) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (start_type != kServiceNoChange && !valid_service_start_type(start_type))
    return std::unexpected(kErrorInvalidParameter);
  if (!::ChangeServiceConfigW(h, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr))
    return std::unexpected(last_error());
  return {};
}

ServiceStatusResult set_service_failure_actions(const ServiceHandle& service,
                                                const FailureActions& actions) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  std::vector<SC_ACTION> list;
  for (const auto& action : actions.actions) {
    if (action.type > kScActionRunCommand) return std::unexpected(kErrorInvalidParameter);
    list.push_back({static_cast<SC_ACTION_TYPE>(action.type), action.delay_ms});
  }
  // An empty list is given as a non-null array of no actions: that clears the actions, where a
  // null array would leave them as they are.
  SC_ACTION none{SC_ACTION_NONE, 0};
  SERVICE_FAILURE_ACTIONSW raw{};
  raw.dwResetPeriod = actions.reset_period_s;
  raw.lpRebootMsg = nullptr;
  raw.lpCommand = nullptr;
  raw.cActions = static_cast<DWORD>(list.size());
  raw.lpsaActions = list.empty() ? &none : list.data();
  if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &raw))
    return std::unexpected(last_error());
  return {};
}

ServiceStatusResult start_service(const ServiceHandle& service) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (!::StartServiceW(h, 0, nullptr)) return std::unexpected(last_error());
  return {};
}

ServiceResult<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control) {
  const SC_HANDLE h = native(service);
  if (h == nullptr) return std::unexpected(kErrorInvalidHandle);
  // The answer has no process identifier: it stays 0.
  SERVICE_STATUS status{};
  if (!::ControlService(h, control, &status)) return std::unexpected(last_error());
  return from_native(status);
}

ServiceResult<std::vector<EnumeratedService>> enum_services(const ServiceManagerHandle& manager) {
  const SC_HANDLE scm = native(manager);
  if (scm == nullptr) return std::unexpected(kErrorInvalidHandle);
  std::vector<EnumeratedService> out;
  DWORD resume = 0;
  DWORD size = 64 * 1024;
  // Each round returns what fits and names where to resume; the manager's list is finite, so the
  // rounds are bounded by its length (and a buffer that has to grow, by the size limit).
  while (true) {
    AnswerBuffer buffer(size);
    DWORD needed = 0;
    DWORD returned = 0;
    const BOOL done =
        ::EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                buffer.data(), buffer.size(), &needed, &returned, &resume, nullptr);
    const std::uint32_t error = done ? kErrorSuccess : last_error();
    if (!done && error != kErrorMoreData) return std::unexpected(error);
    const auto* entries = buffer.as<ENUM_SERVICE_STATUS_PROCESSW>();
    for (DWORD i = 0; i < returned; ++i) {
      auto name = text(entries[i].lpServiceName);
      auto display = text(entries[i].lpDisplayName);
      if (!name || !display) return std::unexpected(kErrorNoUnicodeTranslation);
      out.push_back(
          {std::move(*name), std::move(*display), from_native(entries[i].ServiceStatusProcess)});
    }
    if (done) break;
    if (returned == 0) {
      if (needed <= size || needed > kMaxAnswerBytes) return std::unexpected(error);
      size = needed;
    }
  }
  // In name order, names comparing without regard to ASCII case as the manager compares them.
  const auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::ranges::sort(out, [&](const EnumeratedService& a, const EnumeratedService& b) {
    return lower(a.service_name) < lower(b.service_name);
  });
  return out;
}

// The service side.

namespace {

// The process's dispatcher. The manager calls the handler trampoline on the dispatcher's thread
// and the service main trampoline on a thread of its own; the handler the service registered is
// read and written under `mutex`, the flags are atomic.
struct Dispatcher {
  std::atomic<bool> dispatching{false};
  ServiceMain main = nullptr;
  std::wstring name;
  std::mutex mutex;
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  // Set once the service has reported SERVICE_STOPPED.
  std::atomic<bool> stopped{false};
  // Signalled when the service main (and what follows it in its trampoline) has returned; created
  // by the first dispatch and kept.
  win32::UniqueHandle main_done;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

DWORD WINAPI control_trampoline(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                                LPVOID /*context*/) {
  Dispatcher& d = dispatcher();
  ServiceControlHandler handler;
  void* context;
  {
    const std::lock_guard lock(d.mutex);
    handler = d.handler;
    context = d.context;
  }
  return handler != nullptr ? handler(control, context) : kErrorServiceCannotAcceptCtrl;
}

VOID WINAPI main_trampoline(DWORD /*argc*/, LPWSTR* /*argv*/) {
  Dispatcher& d = dispatcher();
  d.main();
  // A service main that returns without reporting SERVICE_STOPPED would leave the service
  // running with nobody behind it, and the dispatcher waiting for ever. The process ends instead,
  // which the manager records as ERROR_PROCESS_ABORTED and answers with the failure actions.
  if (!d.stopped.load()) ::ExitProcess(ERROR_PROCESS_ABORTED);
  ::SetEvent(d.main_done.get());
}

}  // namespace

std::uint32_t start_service_ctrl_dispatcher(std::string_view service_name,
                                            ServiceMain service_main) {
  Dispatcher& d = dispatcher();
  if (d.dispatching.exchange(true)) return kErrorServiceAlreadyRunning;
  const auto finish = [&d](std::uint32_t result) {
    const std::lock_guard lock(d.mutex);
    d.handler = nullptr;
    d.context = nullptr;
    d.status_handle = nullptr;
    d.main = nullptr;
    d.dispatching.store(false);
    return result;
  };
  auto name = win32::to_wide(service_name);
  if (!name) return finish(static_cast<std::uint32_t>(name.error()));
  {
    const std::lock_guard lock(d.mutex);
    d.name = std::move(*name);
    d.main = service_main;
    d.stopped.store(false);
    // The event lives as long as the process: a service main that outlasts the wait below still
    // signals it.
    if (!d.main_done) d.main_done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!d.main_done || !::ResetEvent(d.main_done.get())) return finish(last_error());
  }
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), main_trampoline}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return finish(last_error());
  // The dispatcher returns once the service has reported SERVICE_STOPPED; the service main may
  // still be finishing then. Give it the time a stop report takes, as the manager would.
  ::WaitForSingleObject(d.main_done.get(), 30'000);
  return finish(kErrorSuccess);
}

ServiceResult<ServiceStatusHandle> register_service_ctrl_handler(std::string_view service_name,
                                                                 ServiceControlHandler handler,
                                                                 void* context) {
  Dispatcher& d = dispatcher();
  if (!d.dispatching.load()) return std::unexpected(kErrorServiceNotInExe);
  if (handler == nullptr) return std::unexpected(kErrorInvalidParameter);
  const auto name = win32::to_wide(service_name);
  if (!name) return std::unexpected(static_cast<std::uint32_t>(name.error()));
  const std::lock_guard lock(d.mutex);
  // The handler is in place before the manager can deliver the first control.
  d.handler = handler;
  d.context = context;
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(name->c_str(), control_trampoline, nullptr);
  if (handle == nullptr) return std::unexpected(last_error());
  d.status_handle = handle;
  return ServiceStatusHandle(reinterpret_cast<std::uintptr_t>(handle));
}

ServiceStatusResult set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  if (!handle.valid() || !d.dispatching.load()) return std::unexpected(kErrorInvalidHandle);
  SERVICE_STATUS raw{};
  raw.dwServiceType = status.service_type;
  raw.dwCurrentState = status.current_state;
  raw.dwControlsAccepted = status.controls_accepted;
  raw.dwWin32ExitCode = status.win32_exit_code;
  raw.dwServiceSpecificExitCode = status.service_specific_exit_code;
  raw.dwCheckPoint = status.check_point;
  raw.dwWaitHint = status.wait_hint;
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.id()), &raw))
    return std::unexpected(last_error());
  if (status.current_state == kServiceStopped) d.stopped.store(true);
  return {};
}

}  // namespace zelvo::platform
