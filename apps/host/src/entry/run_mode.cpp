/*
 * Maps the command line to a run mode, and reads and checks the two arguments of the enrollment
 * helper. select_run_mode looks only at args[1]. read_enrollment_arguments takes args[2] and
 * args[3], and check_enrollment_arguments then applies elevation first and the pipe-name and
 * process-id rules second.
 */
#include "entry/run_mode.hpp"

#include "zelvo/common/uuid.hpp"

namespace zelvo::entry {

Selection select_run_mode(std::span<const std::string> args) {
  // With nothing after the executable name, first is empty and no test below matches, so the
  // launcher service is chosen.
  const std::string_view first = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  if (first.size() >= 2 && first.starts_with("--")) {
    const std::string_view rest = first.substr(2);
    if (rest == "restart-enabled") return {RunMode::restart_services, {}};
    if (rest == "remove-services") return {RunMode::remove_services, {}};
  }
  if (first == "--enroll-machine") return {RunMode::enroll_machine, {}};
  if (first == "--desktop-host") return {RunMode::service_dispatch, kDesktopHostService};
  if (first == "--machine-host") return {RunMode::service_dispatch, kMachineHostService};
  return {RunMode::service_dispatch, kLauncherService};
}

std::uint32_t parse_process_id(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never overflows: the largest value reached
    // before rejection is 4294967295 × 10 + 9. Example: "4294967296" passes nine digits as
    // 429496729, then becomes 4294967296 at the tenth, exceeds UINT32_MAX and yields 0.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_enrollment_pipe_name(std::string_view name) {
  // The prefix alone is 30 bytes, so it passes the length test, and the UUID parse of the empty
  // remainder then rejects it.
  if (name.size() < 30 || !name.starts_with(kEnrollPipePrefix)) return false;
  return Uuid::parse(name.substr(kEnrollPipePrefix.size())).has_value();
}

EnrollmentArguments read_enrollment_arguments(std::span<const std::string> args) {
  EnrollmentArguments out;
  if (args.size() > 2) out.pipe_name = args[2];
  out.caller_process_id =
      parse_process_id(args.size() > 3 ? std::optional<std::string_view>(args[3]) : std::nullopt);
  return out;
}

Status check_enrollment_arguments(const EnrollmentArguments& arguments, bool elevated) {
  // Elevation is checked before the arguments, so an unelevated caller gets machine_admin_required
  // even when the pipe name or process id is also wrong.
  if (!elevated) return fail(code::machine_admin_required);
  if (!is_enrollment_pipe_name(arguments.pipe_name) || arguments.caller_process_id == 0)
    return fail(code::machine_enrollment_protocol_invalid);
  return {};
}

}  // namespace zelvo::entry
