/*
 * Installs, reconfigures, restarts and removes the installation's two services through the service
 * control manager. configure_service opens or creates a service and refuses one whose command or
 * account differs. It then stops the service and sets its start type and failure actions, and the
 * public entry points start the service afterwards. Desktop host commands embed the SID of a
 * requesting process whose image is proven to be the installed desktop application.
 * maintain_services takes each service it proves owned and either starts it or stops and deletes
 * it.
 */
#include "service/installation.hpp"

#include "platform/paths.hpp"
#include "platform/process_query.hpp"
#include "platform/token.hpp"

namespace zelvo::service {

namespace {

namespace p = platform;

constexpr std::string_view kInvalid = code::machine_enrollment_protocol_invalid;
constexpr std::string_view kConflict = code::machine_existing_service_conflict;

// Configuring needs to change config and control the service but never deletes it. Maintenance
// needs delete but not change config.
constexpr std::uint32_t kConfigureAccess = p::kServiceQueryConfig | p::kServiceChangeConfig |
                                           p::kServiceQueryStatus | p::kServiceStart |
                                           p::kServiceStop;
constexpr std::uint32_t kMaintenanceAccess = p::kServiceDelete | p::kServiceStop |
                                             p::kServiceStart | p::kServiceQueryStatus |
                                             p::kServiceQueryConfig;

// Folds ASCII only: every byte outside A to Z, UTF-8 bytes included, is left as it is.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// The size check comes first, so no lowered copies are built for strings that cannot match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// Example: /p/ZelvoServis.exe becomes "/p/ZelvoServis.exe".
std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

// The two-call configuration query: a size probe, then the query into a buffer of the size it
// named, which must lie within [`min_bytes`, 32768]. Anything else is
// "machine_enrollment_protocol_invalid".
Result<p::ServiceConfig> read_config(const p::ServiceHandle& service, std::uint32_t min_bytes) {
  std::uint32_t needed = 0;
  const auto probe = p::query_service_config(service, 0, needed);
  // A probe with no buffer must fail with insufficient buffer. Success or any other error means
  // the answer does not follow the two-call protocol.
  if (probe || probe.error() != p::kErrorInsufficientBuffer) return fail(kInvalid);
  // Example: with min_bytes 1, a reported size of 0 is refused, and so is any size above the upper
  // bound.
  if (needed < min_bytes || needed > kMaxServiceConfigBytes) return fail(kInvalid);
  std::uint32_t again = 0;
  auto config = p::query_service_config(service, needed, again);
  if (!config) return fail(kInvalid);
  return std::move(*config);
}

// Sends one stop control and polls the status every 100 ms until the service reports stopped,
// for at most `limit`. A service that stopped on its own in between (not active) needs no
// control; one that cannot take a control yet (a pending state) is sent it again on the next look,
// since a service still starting would otherwise run on while the wait passes.
Status stop_and_wait(const p::ServiceHandle& service, Duration limit, Clock& clock) {
  auto status = p::query_service_status(service);
  if (!status) return fail(kInvalid);
  // A service that is already stopped returns before any deadline is set, and no control is sent.
  if (status->current_state == p::kServiceStopped) return {};
  const Instant deadline = clock.now() + limit;
  bool delivered = false;
  while (true) {
    if (!delivered) {
      const auto sent = p::control_service(service, p::kServiceControlStop);
      // Not active means the service stopped in the meantime, which counts as delivered. The
      // status query below then sees it stopped.
      if (sent || sent.error() == p::kErrorServiceNotActive) {
        delivered = true;
      } else if (sent.error() != p::kErrorServiceCannotAcceptCtrl) {
        return fail(code::machine_service_stop_failed);
      }
    }
    status = p::query_service_status(service);
    if (!status) return fail(kInvalid);
    if (status->current_state == p::kServiceStopped) return {};
    // The deadline is checked after the status, so a service that stops just at the limit still
    // succeeds.
    if (clock.now() >= deadline) return fail(code::machine_service_stop_failed);
    clock.sleep_for(kStopPoll);
  }
}

bool is_sid_text(std::string_view sid) {
  // Example: S-1-5-18 passes. The allowed characters exclude quotes and spaces, so the SID cannot
  // carry a further argument past its closing quote.
  if (sid.size() < 4 || sid.size() > 128 || !sid.starts_with("S-1-")) return false;
  for (const char c : sid)
    if (!(c >= '0' && c <= '9') && c != '-' && c != 'S') return false;
  return true;
}

// The ownership rules of the maintenance runs, per service name.
bool owned_by_installation(std::string_view name, const p::ServiceConfig& config,
                           const InstalledApplication& installed) {
  if (!runs_as_own_local_system_process(config)) return false;
  // The machine host's command is fixed, so it must match exactly up to case. The other name
  // accepts a desktop host command with any well-formed SID.
  if (name == kMachineHostServiceName)
    return equal_ignoring_case(config.binary_path_name, machine_host_binary_path(installed));
  return is_desktop_host_binary_path(config.binary_path_name, installed);
}

// The user SID of the requester, once its image is proven to be the installed desktop
// application.
Result<std::string> verified_requester_sid(std::uint32_t pid,
                                           const InstalledApplication& installed) {
  // Every failure on the way maps to the protocol code, with no detail on which step failed.
  const auto process = p::open_process(pid, p::kProcessQueryLimitedInformation);
  if (!process) return fail(kInvalid);
  const auto image = p::query_full_process_image_name(*process);
  if (!image) return fail(kInvalid);
  const auto canonical = p::canonicalize(*image);
  // The image is canonicalised before comparing, so any executable other than the installed
  // desktop application is refused.
  if (!canonical || !p::same_path(*canonical, installed.desktop_application)) return fail(kInvalid);
  const auto token = p::open_process_token(*process, p::kTokenQuery);
  if (!token) return fail(kInvalid);
  auto sid = p::token_user_sid(*token);
  if (!sid) return fail(kInvalid);
  return std::move(*sid);
}

Status start(const p::ServiceHandle& service) {
  if (!p::start_service(service)) return fail(code::machine_service_start_failed);
  return {};
}

Status maintain(std::string_view name, const p::ServiceManagerHandle& manager,
                const InstalledApplication& installed, Maintenance maintenance, Clock& clock) {
  // A service that does not exist needs no maintenance and counts as success. Any other open
  // failure gives the protocol code.
  const auto service = p::open_service(manager, name, kMaintenanceAccess);
  if (!service) {
    if (service.error() == p::kErrorServiceDoesNotExist) return {};
    return fail(kInvalid);
  }
  const auto config = read_config(*service, 1);
  if (!config) return fail(config.error());
  // A service of that name that this installation does not own is left untouched and reported as a
  // conflict.
  if (!owned_by_installation(name, *config, installed)) return fail(kConflict);
  const auto status = p::query_service_status(*service);
  if (!status) return fail(kInvalid);
  if (maintenance == Maintenance::restart) {
    // A restart only starts a service that is stopped and not disabled. A running or disabled
    // service is left as it is.
    if (config->start_type != p::kServiceDisabled && status->current_state == p::kServiceStopped)
      return start(*service);
    return {};
  }
  // Any other maintenance stops the service within kRemoveStopDeadline and only then deletes it.
  if (auto stopped = stop_and_wait(*service, kRemoveStopDeadline, clock); !stopped) return stopped;
  if (!p::delete_service(*service)) return fail(code::machine_service_install_failed);
  return {};
}

}  // namespace

p::FailureActions enabled_failure_actions() {
  // Reset period 86400 s. The first failure restarts after 5000 ms and the second after 15000 ms;
  // later ones within the period do nothing.
  return {86400,
          {{p::kScActionRestart, 5000}, {p::kScActionRestart, 15000}, {p::kScActionNone, 0}}};
}

std::string machine_host_binary_path(const InstalledApplication& installed) {
  // Example: "/p/ZelvoServis.exe" --machine-host "/p/zelvo-desktop.exe".
  return quoted(installed.service_executable) + " --machine-host " +
         quoted(installed.desktop_application);
}

std::string desktop_host_binary_path(const InstalledApplication& installed, std::string_view sid) {
  return quoted(installed.service_executable) + " --desktop-host " +
         quoted(installed.desktop_application) + " \"" + std::string(sid) + "\"";
}

bool is_desktop_host_binary_path(std::string_view binary_path,
                                 const InstalledApplication& installed) {
  // The prefix is lowered and compared with a lowered copy of the path. The SID is cut from the
  // original, so its case is checked as written.
  const std::string prefix = lower(quoted(installed.service_executable) + " --desktop-host " +
                                   quoted(installed.desktop_application) + " \"");
  // The closing quote must come after the opening one.
  if (binary_path.size() < prefix.size() + 1 || !lower(binary_path).starts_with(prefix) ||
      !binary_path.ends_with('"'))
    return false;
  // Example: with a prefix of length P and a path ending in S-1-5-18", the span runs from P up to
  // the last character, giving S-1-5-18. An empty span fails is_sid_text's minimum length.
  return is_sid_text(binary_path.substr(prefix.size(), binary_path.size() - prefix.size() - 1));
}

bool runs_as_own_local_system_process(const p::ServiceConfig& config) {
  return equal_ignoring_case(config.service_start_name, p::kLocalSystemAccount) &&
         config.service_type == p::kServiceWin32OwnProcess;
}

Result<p::ServiceHandle> configure_service(std::string_view name, std::string_view binary_path,
                                           bool enable, Clock& clock) {
  // Failure to open the manager with create rights is reported as admin required.
  const auto manager = p::open_sc_manager(p::kScManagerConnect | p::kScManagerCreateService);
  if (!manager) return fail(code::machine_admin_required);
  auto service = p::open_service(*manager, name, kConfigureAccess);
  if (service) {
    // Unlike maintenance, this requires the reported size to cover at least the fixed part of the
    // configuration.
    const auto config = read_config(*service, p::kQueryServiceConfigFixedBytes);
    if (!config) return fail(config.error());
    // An existing service is reused only if its command matches the requested one up to case and
    // it runs as LocalSystem in its own process.
    if (!equal_ignoring_case(config->binary_path_name, binary_path) ||
        !runs_as_own_local_system_process(*config))
      return fail(kConflict);
  } else {
    // A missing service is created only when enabling. Disabling one that does not exist ends with
    // install_failed.
    if (service.error() != p::kErrorServiceDoesNotExist || !enable)
      return fail(code::machine_service_install_failed);
    p::ServiceCreation creation;
    creation.name = std::string(name);
    // Any name other than the desktop host gets the machine host display name.
    creation.display_name = std::string(name == kDesktopHostServiceName ? kDesktopHostDisplayName
                                                                        : kMachineHostDisplayName);
    creation.service_type = p::kServiceWin32OwnProcess;
    creation.start_type = p::kServiceAutoStart;
    creation.error_control = p::kServiceErrorNormal;
    creation.binary_path_name = std::string(binary_path);
    service = p::create_service(*manager, creation, kConfigureAccess);
    if (!service) return fail(code::machine_service_install_failed);
  }
  // The service is stopped even when enabling, so the start that follows begins a fresh run.
  if (auto stopped = stop_and_wait(*service, kConfigureStopDeadline, clock); !stopped)
    return fail(stopped.error());
  if (!p::change_service_start_type(*service, enable ? p::kServiceAutoStart : p::kServiceDisabled))
    return fail(code::machine_service_install_failed);
  // Failure actions are set only when enabling, so disabling leaves them unchanged.
  if (enable && !p::set_service_failure_actions(*service, enabled_failure_actions()))
    return fail(code::machine_service_install_failed);
  return std::move(*service);
}

Status install_and_start_machine_host(const InstalledApplication& installed, Clock& clock) {
  const auto service =
      configure_service(kMachineHostServiceName, machine_host_binary_path(installed), true, clock);
  if (!service) return fail(service.error());
  return start(*service);
}

Status switch_desktop_host(std::uint32_t requester_pid, const InstalledApplication& installed,
                           bool enable, Clock& clock) {
  // The SID comes from the requesting process's token, not from the request, and only after its
  // image is proven to be the installed desktop application.
  const auto sid = verified_requester_sid(requester_pid, installed);
  if (!sid) return fail(sid.error());
  const auto service = configure_service(kDesktopHostServiceName,
                                         desktop_host_binary_path(installed, *sid), enable, clock);
  if (!service) return fail(service.error());
  // Disabling leaves the service stopped and disabled without deleting it.
  if (enable) return start(*service);
  return {};
}

Status maintain_services(const InstalledApplication& installed, Maintenance maintenance,
                         Clock& clock) {
  const auto manager = p::open_sc_manager(p::kScManagerConnect);
  if (!manager) return fail(kInvalid);
  // Machine host first, then desktop host. The first failure ends the loop, leaving the desktop
  // host untouched if the machine host fails.
  for (const std::string_view name : {kMachineHostServiceName, kDesktopHostServiceName})
    if (auto done = maintain(name, *manager, installed, maintenance, clock); !done) return done;
  return {};
}

}  // namespace zelvo::service
