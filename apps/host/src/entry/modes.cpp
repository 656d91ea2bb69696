/*
 * Runs the mode chosen from the command line and turns its ModeResult into an exit status and at
 * most one "Error: ..." line. The enrollment helper and service maintenance both prove through
 * verify_running_copy that they run from the installed service executable. Elevation is checked
 * before that: maintenance tests the token first, and enrollment passes the token into its
 * argument check. Service dispatch hands control to the service manager and reports only its
 * numeric error.
 */
#include "entry/modes.hpp"

#include "entry/run_mode.hpp"
#include "machine_enrollment/helper.hpp"
#include "machine_store/registration.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "service/install_checks.hpp"
#include "service/installation.hpp"
#include "service/lifecycle.hpp"

namespace zelvo::entry {

namespace {
std::unexpected<ModeFailure> failure(std::string_view code) {
  return std::unexpected(ModeFailure(Error(code)));
}
}  // namespace

Result<service::InstalledApplication> verify_running_copy() {
  const auto running = platform::running_executable_path();
  // A running path that cannot be found is reported with the same code as a wrong copy.
  if (!running) return fail(code::machine_enrollment_protocol_invalid);
  auto installed = service::check_installed_application(*running);
  if (!installed) return installed;
  const auto canonical = platform::canonicalize(*running);
  // Comparing canonical paths rejects a copy placed beside the installed executable, even though
  // that copy still passes the installed application check.
  if (!canonical || !platform::same_path(*canonical, installed->service_executable))
    return fail(code::machine_enrollment_protocol_invalid);
  return installed;
}

ModeResult run_enrollment_helper(std::span<const std::string> args) {
  const EnrollmentArguments arguments = read_enrollment_arguments(args);
  // The elevation state goes into the argument check, so an unprivileged caller gets
  // "machine_admin_required" even when the arguments are also bad.
  if (auto checked = check_enrollment_arguments(arguments, platform::process_token_elevated());
      !checked) {
    return std::unexpected(ModeFailure(checked.error()));
  }
  auto installed = verify_running_copy();
  if (!installed) return std::unexpected(ModeFailure(installed.error()));
  if (auto served = machine_enrollment::serve_enrollment_request(
          arguments.pipe_name, arguments.caller_process_id, *installed);
      !served)
    return std::unexpected(ModeFailure(served.error()));
  return {};
}

ModeResult run_service_maintenance(bool remove) {
  // Elevation is checked first, so an unprivileged caller never reaches the installation checks.
  if (!platform::process_token_elevated()) return failure(code::machine_admin_required);
  auto installed = verify_running_copy();
  if (!installed) return std::unexpected(ModeFailure(installed.error()));
  if (auto done = service::maintain_services(
          *installed, remove ? service::Maintenance::remove : service::Maintenance::restart,
          real_clock());
      !done)
    return std::unexpected(ModeFailure(done.error()));
  // The registration goes only once both services are gone; a missing record counts as removed.
  if (remove) {
    if (auto removed = machine_store::remove_registration(); !removed)
      return std::unexpected(ModeFailure(removed.error()));
  }
  return {};
}

ModeResult run_service_dispatch(std::string_view service_name) {
  const std::uint32_t error =
      platform::start_service_ctrl_dispatcher(service_name, service::service_main);
  // A nonzero result, such as when the executable is started by hand rather than by the service
  // manager, is kept as its number.
  if (error != 0) return std::unexpected(ModeFailure(SystemError{error}));
  return {};
}

int run(std::span<const std::string> args, std::ostream& err) {
  const Selection selection = select_run_mode(args);
  ModeResult result;
  switch (selection.mode) {
    case RunMode::restart_services:
      result = run_service_maintenance(false);
      break;
    case RunMode::remove_services:
      result = run_service_maintenance(true);
      break;
    case RunMode::enroll_machine:
      result = run_enrollment_helper(args);
      break;
    case RunMode::service_dispatch:
      result = run_service_dispatch(selection.service_name);
      break;
  }
  if (result) return 0;
  // A code is printed through describe, which yields the quoted code, as in Error:
  // "machine_admin_required"; a system error prints its bare number instead.
  if (const auto* code = std::get_if<Error>(&result.error())) {
    err << "Error: " << describe(*code) << "\n";
  } else {
    err << "Error: system error " << std::get<SystemError>(result.error()).value << "\n";
  }
  return 1;
}

}  // namespace zelvo::entry
