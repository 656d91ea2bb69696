/*
 * Implements hostctl's service subcommands on top of the platform service manager calls, turning
 * each failed call into a "win32_error_N" error. Each command opens a manager handle through
 * manager(), opens the named service with only the access rights it needs, and acts on it. Results
 * are printed through write_service, which services() calls for every listed service and
 * one_service() calls for a single one. start_manager() is the one path that starts a process: it
 * forks and execs zelvo-scm, then waits on a pipe for that program's "ready" line. No state is
 * shared between calls beyond the constants.
 */
#include "service_commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/posix/service_control_manager.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::hostctl {

namespace {

namespace platform = zelvo::platform;

// Returned by service_manager for any first argument other than "start" or "stop".
const Error kUsage("usage");
// With the 100 ms poll below, this allows about 250 status queries before service_stop gives up.
constexpr Duration kStopWait = seconds(25);
constexpr Duration kStopPoll = milliseconds(100);
// This is the timeout of each poll call, not of the whole wait, so a child that keeps writing
// without a newline can hold start_manager longer than 10 s.
constexpr int kReadyWaitMs = 10000;

// For example, error 5 becomes the error code "win32_error_5".
std::unexpected<Error> win32_error(std::uint32_t error) {
  return fail("win32_error_" + std::to_string(error));
}

// Any action type other than these four prints as "UNKNOWN".
std::string_view action_name(std::uint32_t type) {
  switch (type) {
    case platform::kScActionNone:
      return "NONE";
    case platform::kScActionRestart:
      return "RESTART";
    case platform::kScActionReboot:
      return "REBOOT";
    case platform::kScActionRunCommand:
      return "RUN_COMMAND";
    default:
      return "UNKNOWN";
  }
}

Result<platform::ServiceManagerHandle> manager(std::uint32_t access) {
  auto m = platform::open_sc_manager(access);
  if (!m) return win32_error(m.error());
  return *m;
}

// One service as `services` lists it.
Status write_service(json::Writer& w, const platform::ServiceManagerHandle& scm,
                     std::string_view name) {
  // Both query rights are requested because the configuration, the status and the failure actions
  // are all read below.
  const auto service = platform::open_service(
      scm, name, platform::kServiceQueryConfig | platform::kServiceQueryStatus);
  if (!service) return win32_error(service.error());
  std::uint32_t needed = 0;
  // The first call passes a zero size; when it fails with insufficient buffer, it is retried with
  // the size it left in `needed`. Any other failure goes straight to the check below.
  auto config = platform::query_service_config(*service, 0, needed);
  if (!config && config.error() == platform::kErrorInsufficientBuffer)
    config = platform::query_service_config(*service, needed, needed);
  if (!config) return win32_error(config.error());
  const auto status = platform::query_service_status(*service);
  if (!status) return win32_error(status.error());
  // A failure here aborts the whole object, and in `services` the whole listing.
  const auto actions = platform::query_service_failure_actions(*service);
  if (!actions) return win32_error(actions.error());
  // The name comes from the opened handle, not from the argument.
  w.begin_object()
      .key("name")
      .string(service->name())
      .key("displayName")
      .string(config->display_name)
      .key("state")
      .string(state_name(status->current_state))
      .key("startType")
      .string(start_type_name(config->start_type))
      .key("binaryPath")
      .string(config->binary_path_name)
      .key("account")
      .string(config->service_start_name)
      .key("processId")
      .uint64(status->process_id)
      .key("win32ExitCode")
      .uint64(status->win32_exit_code)
      .key("serviceExitCode")
      .uint64(status->service_specific_exit_code)
      .key("failureActions")
      .begin_object()
      .key("resetPeriod")
      .uint64(actions->reset_period_s)
      .key("actions")
      .begin_array();
  // One object per failure action; a service with none gets an empty array.
  for (const auto& a : actions->actions)
    w.begin_object()
        .key("type")
        .string(action_name(a.type))
        .key("delay")
        .uint64(a.delay_ms)
        .end_object();
  // Closes the actions array, the failureActions object and the service object, in that order.
  w.end_array().end_object().end_object();
  return {};
}

Result<std::string> one_service(const platform::ServiceManagerHandle& scm, std::string_view name) {
  std::string out;
  json::Writer w(out);
  if (auto ok = write_service(w, scm, name); !ok) return std::unexpected(ok.error());
  return out;
}

// zelvo-scm beside hostctl (an installed set of tools) or in the build tree.
std::optional<std::filesystem::path> manager_program() {
  // For /opt/z/bin/hostctl the candidates are /opt/z/bin/zelvo-scm, then /opt/z/scm/zelvo-scm; the
  // first executable one wins.
  const auto self = platform::running_executable_path();
  if (!self) return std::nullopt;
  for (const auto& candidate :
       {self->parent_path() / "zelvo-scm", self->parent_path().parent_path() / "scm" / "zelvo-scm"})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return std::nullopt;
}

Result<std::string> start_manager() {
  // A successful connect means a manager already takes requests, so nothing is started and the
  // reply matches a fresh start.
  if (platform::open_sc_manager(platform::kScManagerConnect))
    return std::string(R"({"serviceManager":"running"})");
  const auto program = manager_program();
  if (!program) return fail("service_manager_not_found");
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; the child's dup2 onto fd 1 makes a
  // copy without that flag, so only stdout survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("service_manager_not_started");
  const pid_t pid = ::fork();
  if (pid < 0) return fail("service_manager_not_started");
  if (pid == 0) {
    // Its own session, nothing of hostctl's terminal: it outlives hostctl.
    ::setsid();
    // stdin and stderr go to /dev/null; if it cannot be opened, they stay as inherited.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 2);
    }
    ::dup2(out[1], 1);
    const std::string path = program->string();
    const char* argv[] = {path.c_str(), nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  pollfd p{out[0], POLLIN, 0};
  char buffer[16];
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, kReadyWaitMs) > 0) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // Zero means the child closed its stdout or ended before writing a whole line.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Only the exact text "ready\n" counts; a different line, or more bytes after it in the same
  // read, is treated as a failed start.
  if (got != "ready\n") return fail("service_manager_not_started");
  return std::string(R"({"serviceManager":"running"})");
}

}  // namespace

std::string_view state_name(std::uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "STOPPED";
    case platform::kServiceStartPending:
      return "START_PENDING";
    case platform::kServiceStopPending:
      return "STOP_PENDING";
    case platform::kServiceRunning:
      return "RUNNING";
    case platform::kServiceContinuePending:
      return "CONTINUE_PENDING";
    case platform::kServicePausePending:
      return "PAUSE_PENDING";
    case platform::kServicePaused:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

std::string_view start_type_name(std::uint32_t type) {
  switch (type) {
    case platform::kServiceBootStart:
      return "BOOT_START";
    case platform::kServiceSystemStart:
      return "SYSTEM_START";
    case platform::kServiceAutoStart:
      return "AUTO_START";
    case platform::kServiceDemandStart:
      return "DEMAND_START";
    case platform::kServiceDisabled:
      return "DISABLED";
    default:
      return "UNKNOWN";
  }
}

// Services are written in the order enum_services returns them; the first one that fails discards
// the partial output and returns its error.
Result<std::string> services(std::span<const std::string>) {
  const auto scm = manager(platform::kScManagerConnect | platform::kScManagerEnumerateService);
  if (!scm) return std::unexpected(scm.error());
  const auto listed = platform::enum_services(*scm);
  if (!listed) return win32_error(listed.error());
  std::string out;
  json::Writer w(out);
  w.begin_object().key("services").begin_array();
  for (const auto& entry : *listed)
    if (auto ok = write_service(w, *scm, entry.service_name); !ok)
      return std::unexpected(ok.error());
  w.end_array().end_object();
  return out;
}

Result<std::string> service_start(std::span<const std::string> args) {
  const auto scm = manager(platform::kScManagerConnect);
  if (!scm) return std::unexpected(scm.error());
  // args[0] is read without a size check, so the caller must pass the name. Only the start right
  // is needed here; one_service reopens the service with query rights.
  const auto service = platform::open_service(*scm, args[0], platform::kServiceStart);
  if (!service) return win32_error(service.error());
  if (auto started = platform::start_service(*service); !started)
    return win32_error(started.error());
  return one_service(*scm, args[0]);
}

Result<std::string> service_stop(std::span<const std::string> args) {
  const auto scm = manager(platform::kScManagerConnect);
  if (!scm) return std::unexpected(scm.error());
  const auto service =
      platform::open_service(*scm, args[0], platform::kServiceStop | platform::kServiceQueryStatus);
  if (!service) return win32_error(service.error());
  // Stopping finishes later, so after the control is sent, the state is polled until STOPPED or
  // the deadline.
  if (auto sent = platform::control_service(*service, platform::kServiceControlStop); !sent)
    return win32_error(sent.error());
  Clock& clock = real_clock();
  const Instant deadline = clock.now() + kStopWait;
  while (true) {
    const auto status = platform::query_service_status(*service);
    if (!status) return win32_error(status.error());
    if (status->current_state == platform::kServiceStopped) return one_service(*scm, args[0]);
    // The deadline is checked after each query, so a service that stops just at the deadline still
    // counts as stopped.
    if (clock.now() >= deadline) return fail(code::machine_service_stop_failed);
    clock.sleep_for(kStopPoll);
  }
}

Result<std::string> service_manager(std::span<const std::string> args) {
  if (args[0] == "start") return start_manager();
  if (args[0] != "stop") return std::unexpected(kUsage);
  // RPC server unavailable means no manager is running, so stopping one that is already gone still
  // prints "stopped".
  if (auto stopped = platform::posix::shutdown_service_manager();
      !stopped && stopped.error() != platform::kRpcServerUnavailable)
    return win32_error(stopped.error());
  return std::string(R"({"serviceManager":"stopped"})");
}

}  // namespace zelvo::hostctl
