// Linux stand-in of the service control manager calls: configuration and queries on the service
// database, starts and controls through the manager process, and the service side over the two
// sockets the manager hands a service process. See platform/service_manager.hpp.
#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/posix/service_channel.hpp"
#include "platform/posix/service_control_manager.hpp"
#include "platform/posix/service_database.hpp"
#include "platform/refusals.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform {

namespace {

using posix::ServiceDatabase;
using posix::ServiceRecord;

// Returned by start_service_ctrl_dispatcher when the eventfd that reports the end of the service
// main cannot be made, or when its thread cannot be started.
constexpr std::uint32_t kErrorServiceNoThread = 1054;
// Rights an ordinary user has on the manager and on a service; the rest need an administrator.
constexpr std::uint32_t kManagerUserRights =
    kScManagerConnect | kScManagerEnumerateService | 0x0010;
// open_service needs root only when `access` asks for some bit outside this mask, so a mask of
// kServiceQueryStatus alone passes for any user.
constexpr std::uint32_t kServiceUserRights =
    kServiceQueryConfig | kServiceQueryStatus | 0x0008 | kServiceInterrogate | 0x0100 | 0x00020000;
// The right control_service demands for the pause and continue controls.
constexpr std::uint32_t kServicePauseContinue = 0x0040;
// The right control_service demands for every control code other than stop, interrogate, pause and
// continue.
constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
// Starting waits for the manager's own 30 s connect deadline, and a little more.
constexpr Duration kStartWait = seconds(35);
// Bounds how long control_service waits for the manager's reply that carries the new status.
constexpr Duration kControlWait = seconds(35);
// Bounds each single await_answer call on the status socket, both the connect answer and each
// status answer.
constexpr Duration kChannelWait = seconds(30);

// Administrator rights are read from the effective uid only, so root means elevated whatever the
// real uid is.
bool elevated() {
  return ::geteuid() == 0;
}

// The database of a machine whose manager runs; without one nothing answers.
ServiceResult<ServiceDatabase> running_database() {
  // An open failure and a database with no running manager both give kRpcServerUnavailable, so
  // callers cannot tell the two apart.
  auto database = ServiceDatabase::open();
  if (!database || !posix::service_manager_running(*database))
    return std::unexpected(kRpcServerUnavailable);
  return std::move(*database);
}

// Flattens the two-level read result: a read error passes through unchanged, and a read that finds
// nothing becomes kErrorServiceDoesNotExist.
ServiceResult<ServiceRecord> existing_record(const ServiceDatabase& database,
                                             std::string_view name) {
  auto record = database.read(name);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(kErrorServiceDoesNotExist);
  return std::move(**record);
}

// Reads, changes and writes one service's record under the database lock.
template <class Change>
ServiceStatusResult change_record(const ServiceHandle& service, Change change) {
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  // The lock object lives until the function returns, so the read, the change and the write all
  // happen under it.
  const auto lock = database->lock();
  if (!lock.held()) return std::unexpected(kErrorRegistryIo);
  auto record = existing_record(*database, service.name());
  if (!record) return std::unexpected(record.error());
  // A service awaiting deletion refuses every configuration change.
  if (record->delete_pending) return std::unexpected(kErrorServiceMarkedForDelete);
  // The callback can abort with an error before anything is written; on success the whole record
  // is written back.
  if (auto ok = change(*record); !ok) return ok;
  if (!database->write(lock, *record)) return std::unexpected(kErrorRegistryIo);
  return {};
}

// UTF-16 code units of UTF-8 text (four-byte sequences take two).
std::uint32_t utf16_units(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped, each lead byte counts one unit and a lead byte of
  // 0xF0 or above counts two: "ab" gives 2, é (C3 A9) gives 1, and a four-byte emoji (F0 9F 98 80)
  // gives 2.
  std::uint32_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Builds a JSON object such as {"op":"control","service":"Foo","control":1}; the control key
// appears only when a control is given.
std::string manager_request(std::string_view op, std::string_view service,
                            std::optional<std::uint32_t> control = std::nullopt) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("op").string(op).key("service").string(service);
  if (control) w.key("control").uint64(*control);
  w.end_object();
  return out;
}

// All eight fields must be present, convert through json::to_uint64 and fit in 32 bits; one
// missing or over 0xFFFFFFFF rejects the whole status.
std::optional<ServiceStatus> status_from_reply(const json::Value& reply) {
  const auto* status = reply.get_object().if_contains("status");
  if (status == nullptr || !status->is_object()) return std::nullopt;
  const auto& o = status->get_object();
  ServiceStatus s;
  for (auto [key, slot] : {std::pair{"serviceType", &s.service_type},
                           {"currentState", &s.current_state},
                           {"controlsAccepted", &s.controls_accepted},
                           {"win32ExitCode", &s.win32_exit_code},
                           {"serviceSpecificExitCode", &s.service_specific_exit_code},
                           {"checkPoint", &s.check_point},
                           {"waitHint", &s.wait_hint},
                           {"processId", &s.process_id}}) {
    const auto* v = o.if_contains(key);
    const auto n = v != nullptr ? json::to_uint64(*v) : std::nullopt;
    if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
    *slot = static_cast<std::uint32_t>(*n);
  }
  return s;
}

}  // namespace

// Rights are checked before the manager is looked for, so a non-root caller asking for more than
// kManagerUserRights gets kErrorAccessDenied even when no manager runs. The database is opened
// only to see that a manager runs, and the handle keeps nothing but the access mask.
ServiceResult<ServiceManagerHandle> open_sc_manager(std::uint32_t access) {
  if ((access & ~kManagerUserRights) != 0 && !elevated())
    return std::unexpected(kErrorAccessDenied);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  return ServiceManagerHandle(access);
}

ServiceResult<ServiceHandle> open_service(const ServiceManagerHandle& manager,
                                          std::string_view name, std::uint32_t access) {
  if (!manager.valid()) return std::unexpected(kErrorInvalidHandle);
  if (!valid_service_name(name)) return std::unexpected(kErrorInvalidName);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  auto record = existing_record(*database, name);
  if (!record) return std::unexpected(record.error());
  // Existence is checked before rights, so a missing service reports kErrorServiceDoesNotExist
  // even to a caller who would be refused. The handle keeps the name as stored in the record.
  if ((access & ~kServiceUserRights) != 0 && !elevated())
    return std::unexpected(kErrorAccessDenied);
  return ServiceHandle(record->name, access);
}

ServiceResult<ServiceHandle> create_service(const ServiceManagerHandle& manager,
                                            const ServiceCreation& creation, std::uint32_t access) {
  if (!manager.valid()) return std::unexpected(kErrorInvalidHandle);
  // Only the manager handle's mask is checked here; whether the caller could hold that mask was
  // settled in open_sc_manager.
  if ((manager.access() & kScManagerCreateService) == 0) return std::unexpected(kErrorAccessDenied);
  if (const auto refused = service_creation_refusal(creation)) return std::unexpected(*refused);
  const std::uint32_t type = creation.service_type;
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  const auto lock = database->lock();
  if (!lock.held()) return std::unexpected(kErrorRegistryIo);
  auto existing = database->read(creation.name);
  if (!existing) return std::unexpected(existing.error());
  // A record awaiting deletion blocks creation too, reported as kErrorServiceMarkedForDelete
  // rather than kErrorServiceExists.
  if (*existing)
    return std::unexpected((*existing)->delete_pending ? kErrorServiceMarkedForDelete
                                                       : kErrorServiceExists);
  ServiceRecord record;
  record.name = creation.name;
  // An empty display name falls back to the service name, and that fallback is what the uniqueness
  // scan compares.
  record.display_name = creation.display_name.empty() ? creation.name : creation.display_name;
  // The new display name must match no other service's display name and no other service's key
  // name: creating "B" shown as "A" fails when a service named "A" exists.
  for (const auto& other : database->read_all())
    if (other.display_name == record.display_name || other.name == record.display_name)
      return std::unexpected(kErrorDuplicateServiceName);
  record.binary_path = creation.binary_path_name;
  record.service_type = type;
  record.start_type = creation.start_type;
  record.error_control = creation.error_control;
  // With no account given, the service runs as kLocalSystemAccount.
  record.account = creation.account.value_or(std::string(kLocalSystemAccount));
  record.status.service_type = type;
  // Of the status, only the type and kErrorServiceNeverStarted are set; the other fields keep
  // ServiceRecord's defaults until the service reports.
  record.status.win32_exit_code = kErrorServiceNeverStarted;
  if (!database->write(lock, record)) return std::unexpected(kErrorRegistryIo);
  return ServiceHandle(record.name, access);
}

ServiceStatusResult delete_service(const ServiceHandle& service) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((service.access() & kServiceDelete) == 0) return std::unexpected(kErrorAccessDenied);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  const auto lock = database->lock();
  if (!lock.held()) return std::unexpected(kErrorRegistryIo);
  auto record = existing_record(*database, service.name());
  if (!record) return std::unexpected(record.error());
  // A second delete of the same pending service fails here instead of succeeding again.
  if (record->delete_pending) return std::unexpected(kErrorServiceMarkedForDelete);
  // A service that still runs goes when it stops (the manager removes it then).
  const bool ok = record->status.current_state == kServiceStopped
                      ? database->remove(lock, service.name())
                      : (record->delete_pending = true, database->write(lock, *record));
  // A storage failure in either branch gives kErrorRegistryIo. A running service keeps its record
  // with the flag set, so queries still find it.
  if (!ok) return std::unexpected(kErrorRegistryIo);
  return {};
}

ServiceResult<ServiceConfig> query_service_config(const ServiceHandle& service,
                                                  std::uint32_t buffer_size,
                                                  std::uint32_t& bytes_needed) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((service.access() & kServiceQueryConfig) == 0) return std::unexpected(kErrorAccessDenied);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  auto record = existing_record(*database, service.name());
  if (!record) return std::unexpected(record.error());
  // The strings follow the fixed part, each with its terminator; the empty dependency list is
  // one terminator.
  const std::uint32_t units = utf16_units(record->binary_path) + 1 + 1 + 1 +
                              utf16_units(record->account) + 1 + utf16_units(record->display_name) +
                              1;
  // Example: a binary path of 10 units, an account of 7 and a display name of 1 give units =
  // 10+3+7+1+1+1 = 23, so needed is kQueryServiceConfigFixedBytes + 46.
  const std::uint32_t needed = kQueryServiceConfigFixedBytes + 2 * units;
  if (buffer_size < needed) {
    // bytes_needed is written only on this path; on success the caller's value is left untouched.
    bytes_needed = needed;
    return std::unexpected(kErrorInsufficientBuffer);
  }
  ServiceConfig config;
  config.service_type = record->service_type;
  config.start_type = record->start_type;
  config.error_control = record->error_control;
  config.binary_path_name = record->binary_path;
  config.service_start_name = record->account;
  config.display_name = record->display_name;
  return config;
}

ServiceResult<FailureActions> query_service_failure_actions(const ServiceHandle& service) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  // Failure actions need the same query-config right as the configuration itself.
  if ((service.access() & kServiceQueryConfig) == 0) return std::unexpected(kErrorAccessDenied);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  auto record = existing_record(*database, service.name());
  if (!record) return std::unexpected(record.error());
  return record->failure_actions;
}

ServiceResult<ServiceStatus> query_service_status(const ServiceHandle& service) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((service.access() & kServiceQueryStatus) == 0) return std::unexpected(kErrorAccessDenied);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  auto record = existing_record(*database, service.name());
  if (!record) return std::unexpected(record.error());
  // The status comes from the stored record, not from asking the manager, so it is only as recent
  // as the record.
  return record->status;
}

ServiceStatusResult change_service_start_type(const ServiceHandle& service,
                                              std::uint32_t start_type) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((service.access() & kServiceChangeConfig) == 0) return std::unexpected(kErrorAccessDenied);
  // After the rights check, kServiceNoChange succeeds without opening the database, even when no
  // manager runs.
  if (start_type == kServiceNoChange) return {};
  if (!valid_service_start_type(start_type)) return std::unexpected(kErrorInvalidParameter);
  return change_record(service, [&](ServiceRecord& r) -> ServiceStatusResult {
    r.start_type = start_type;
    return {};
  });
}

ServiceStatusResult set_service_failure_actions(const ServiceHandle& service,
                                                const FailureActions& actions) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((service.access() & kServiceChangeConfig) == 0) return std::unexpected(kErrorAccessDenied);
  // Every action is checked before anything is written, so one bad action leaves the stored
  // actions as they were. A restart action additionally needs the start right on this handle.
  for (const auto& action : actions.actions) {
    if (action.type > kScActionRunCommand) return std::unexpected(kErrorInvalidParameter);
    if (action.type == kScActionRestart && (service.access() & kServiceStart) == 0)
      return std::unexpected(kErrorAccessDenied);
  }
  return change_record(service, [&](ServiceRecord& r) -> ServiceStatusResult {
    r.failure_actions = actions;
    return {};
  });
}

ServiceStatusResult start_service(const ServiceHandle& service) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((service.access() & kServiceStart) == 0) return std::unexpected(kErrorAccessDenied);
  // Only the arrival of a reply matters and its content is ignored; an error from
  // ask_service_manager is passed on unchanged.
  auto reply = posix::ask_service_manager(manager_request("start", service.name()), kStartWait);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

ServiceResult<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control) {
  if (!service.valid()) return std::unexpected(kErrorInvalidHandle);
  // For example, kServiceControlStop needs kServiceStop, while any code outside stop, interrogate,
  // pause and continue needs the user-defined right.
  const std::uint32_t needed =
      control == kServiceControlStop          ? kServiceStop
      : control == kServiceControlInterrogate ? kServiceInterrogate
      : control == kServiceControlPause || control == kServiceControlContinue
          ? kServicePauseContinue
          : kServiceUserDefinedControl;
  if ((service.access() & needed) == 0) return std::unexpected(kErrorAccessDenied);
  auto reply =
      posix::ask_service_manager(manager_request("control", service.name(), control), kControlWait);
  if (!reply) return std::unexpected(reply.error());
  const auto status = status_from_reply(*reply);
  // A reply without a well-formed status counts as the manager being unavailable.
  if (!status) return std::unexpected(kRpcServerUnavailable);
  return *status;
}

ServiceResult<std::vector<EnumeratedService>> enum_services(const ServiceManagerHandle& manager) {
  if (!manager.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((manager.access() & kScManagerEnumerateService) == 0)
    return std::unexpected(kErrorAccessDenied);
  auto database = running_database();
  if (!database) return std::unexpected(database.error());
  std::vector<EnumeratedService> out;
  // Every record is listed, including those awaiting deletion, each with its stored status.
  for (auto& record : database->read_all())
    out.push_back({record.name, record.display_name, record.status});
  return out;
}

// The service side.

namespace {

// The process's connection to the manager that started it. The dispatcher's thread reads the
// control socket and calls the handler registered under `handler_mutex`; any thread may report a
// status, one at a time (`status_mutex`), over the status socket, which only carries status
// exchanges once the dispatcher has connected.
struct Dispatcher {
  // Set for the whole dispatch; a second dispatcher is refused, and register_service_ctrl_handler
  // and set_service_status work only while it is true.
  std::atomic<bool> dispatching{false};
  std::mutex handler_mutex;
  // The handler and its context are read and written together under handler_mutex, so the
  // dispatcher never pairs one handler with another's context.
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
  std::mutex status_mutex;
  // -1 outside a dispatch; set_service_status rechecks it under status_mutex before sending.
  int status_fd = -1;
};

Dispatcher& dispatcher() {
  // A function-local static, built on first use, so the process has exactly one dispatcher state.
  static Dispatcher d;
  return d;
}

// Waits (at most kChannelWait) for the manager's answer of `kind` on the status socket.
std::optional<posix::ChannelMessage> await_answer(int fd, posix::ChannelKind kind) {
  const Instant deadline = real_clock().now() + kChannelWait;
  while (real_clock().now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls in one-second slices so the deadline is rechecked; interrupts and empty slices retry,
    // while any other poll error ends the wait.
    const int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    const auto message = posix::receive_channel_message(fd);
    // Messages of another kind are dropped and reading goes on; a receive failure other than
    // EAGAIN ends the wait with nullopt.
    if (message && message->kind == kind) return message;
    if (!message && errno != EAGAIN) return std::nullopt;
  }
  return std::nullopt;
}

// The two descriptors ZELVO_SERVICE_CONTROLLER names, if they are sockets to our parent, the
// manager, running as root.
bool channel_from_manager() {
  const char* text = std::getenv(std::string(posix::kServiceControllerVariable).c_str());
  const std::string expected =
      std::to_string(posix::kServiceControlFd) + "," + std::to_string(posix::kServiceStatusFd);
  // The variable must read exactly "<control fd>,<status fd>"; with descriptors 3 and 4 that would
  // be "3,4", and any other text fails.
  if (text == nullptr || expected != text) return false;
  // Each descriptor must be a socket of type SOCK_SEQPACKET whose peer has uid 0 and the pid of
  // our parent; any failed check returns false.
  for (const int fd : {posix::kServiceControlFd, posix::kServiceStatusFd}) {
    struct stat st {};
    int type = 0;
    socklen_t type_len = sizeof type;
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_SEQPACKET ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != 0 ||
        cred.pid != ::getppid())
      return false;
  }
  return true;
}

}  // namespace

std::uint32_t start_service_ctrl_dispatcher(std::string_view /*service_name*/,
                                            ServiceMain service_main) {
  // An own-process service's entry name is not looked at, as on Windows.
  Dispatcher& d = dispatcher();
  // A second call made while a dispatch runs fails at once.
  if (d.dispatching.load()) return kErrorServiceAlreadyRunning;
  if (!channel_from_manager()) return kErrorFailedServiceControllerConnect;
  ::unsetenv(std::string(posix::kServiceControllerVariable).c_str());
  // Nothing this process starts inherits the channel.
  ::fcntl(posix::kServiceControlFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(posix::kServiceStatusFd, F_SETFD, FD_CLOEXEC);
  // From here the two descriptors are held in UniqueFd objects for the rest of the call.
  const posix::UniqueFd control(posix::kServiceControlFd);
  const posix::UniqueFd status(posix::kServiceStatusFd);
  if (!posix::send_channel_message(status.get(), {posix::ChannelKind::connect, {}}))
    return kErrorFailedServiceControllerConnect;
  // The handshake is a connect message on the status socket followed by a connected answer whose
  // first value must be kErrorSuccess.
  const auto connected = await_answer(status.get(), posix::ChannelKind::connected);
  if (!connected || connected->value[0] != kErrorSuccess)
    return kErrorFailedServiceControllerConnect;

  // Lets the service main's thread wake this thread's poll when it returns; it is non-blocking and
  // close-on-exec.
  const posix::UniqueFd main_done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!main_done.valid()) return kErrorServiceNoThread;
  {
    const std::lock_guard lock(d.status_mutex);
    // Set before dispatching becomes true, so a status the service main reports early finds the
    // socket.
    d.status_fd = status.get();
  }
  // Must be true before the main thread starts, because service main's
  // register_service_ctrl_handler call otherwise fails with kErrorServiceNotInExe.
  d.dispatching.store(true);
  std::thread main_thread;
  try {
    // After service_main returns, the thread adds 1 to the eventfd; the write's result is ignored.
    main_thread = std::thread([service_main, done = main_done.get()] {
      service_main();
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(done, &one, sizeof one);
    });
  } catch (const std::system_error&) {
    d.dispatching.store(false);
    return kErrorServiceNoThread;
  }

  // Controls are handled here, on the dispatcher's thread, until the service main returns.
  bool control_open = true;
  while (true) {
    // poll ignores a negative descriptor, so once the control socket has closed only main_done is
    // watched.
    pollfd fds[2] = {{main_done.get(), POLLIN, 0}, {control_open ? control.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // The end of the service main stops the loop even when a control is waiting at the same
    // moment.
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    const auto message = posix::receive_channel_message(control.get());
    if (!message) {
      if (errno != EAGAIN) control_open = false;  // the manager has gone
      continue;
    }
    // Only control messages are acted on; other kinds are dropped.
    if (message->kind != posix::ChannelKind::control) continue;
    // The handler is copied under the lock and called without it, so a handler can call
    // register_service_ctrl_handler without deadlocking.
    ServiceControlHandler handler;
    void* context;
    {
      const std::lock_guard lock(d.handler_mutex);
      handler = d.handler;
      context = d.context;
    }
    const std::uint32_t result =
        handler != nullptr ? handler(message->value[0], context) : kErrorServiceCannotAcceptCtrl;
    // The answer carries the handler's result and echoes the request's second value; a failed send
    // is not checked.
    posix::send_channel_message(control.get(),
                                {posix::ChannelKind::control_done, {result, message->value[1]}});
  }
  // When the loop ended on a poll error, this still waits for the service main to return.
  main_thread.join();
  {
    const std::lock_guard lock(d.status_mutex);
    d.status_fd = -1;
  }
  {
    const std::lock_guard lock(d.handler_mutex);
    d.handler = nullptr;
    d.context = nullptr;
  }
  // Cleared last, after the status socket and handler, so no call that still sees a dispatcher
  // finds them half torn down.
  d.dispatching.store(false);
  return kErrorSuccess;
}

ServiceResult<ServiceStatusHandle> register_service_ctrl_handler(std::string_view /*service_name*/,
                                                                 ServiceControlHandler handler,
                                                                 void* context) {
  Dispatcher& d = dispatcher();
  if (!d.dispatching.load()) return std::unexpected(kErrorServiceNotInExe);
  if (handler == nullptr) return std::unexpected(kErrorInvalidParameter);
  const std::lock_guard lock(d.handler_mutex);
  d.handler = handler;
  d.context = context;
  // Every registration gets the same handle value, and a new registration replaces the previous
  // handler and context.
  return ServiceStatusHandle(1);
}

ServiceStatusResult set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  if (!handle.valid() || !d.dispatching.load()) return std::unexpected(kErrorInvalidHandle);
  // The mutex is held through the send and the wait, so concurrent reporters take turns and each
  // answer belongs to its own request.
  const std::lock_guard lock(d.status_mutex);
  if (d.status_fd < 0) return std::unexpected(kErrorInvalidHandle);
  // Seven status values go in this fixed order; the process id is not sent.
  const posix::ChannelMessage message{posix::ChannelKind::status,
                                      {status.current_state, status.controls_accepted,
                                       status.win32_exit_code, status.service_specific_exit_code,
                                       status.check_point, status.wait_hint, status.service_type}};
  if (!posix::send_channel_message(d.status_fd, message))
    return std::unexpected(kRpcServerUnavailable);
  const auto recorded = await_answer(d.status_fd, posix::ChannelKind::recorded);
  if (!recorded) return std::unexpected(kRpcServerUnavailable);
  // A non-success code from the manager becomes the caller's error as it is.
  if (recorded->value[0] != kErrorSuccess) return std::unexpected(recorded->value[0]);
  return {};
}

}  // namespace zelvo::platform
