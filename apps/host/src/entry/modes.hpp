// The run modes of the executable and the mapping of their results to the exit status and the
// one diagnostic line.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "service/install_checks.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::entry {

// A system error of the dispatch step itself; every other failure is a code.
struct SystemError {
  std::uint32_t value;
};
using ModeFailure = std::variant<Error, SystemError>;
using ModeResult = std::expected<void, ModeFailure>;

// The helper modes run only from the installed, protected copy: the running executable must pass
// the installed application check (its error is returned unchanged) and be, as a canonical path,
// the service executable it names ("machine_enrollment_protocol_invalid" otherwise).
Result<service::InstalledApplication> verify_running_copy();

ModeResult run_enrollment_helper(std::span<const std::string> args);
ModeResult run_service_maintenance(bool remove);
ModeResult run_service_dispatch(std::string_view service_name);

// Selects and runs the mode; returns the exit status (0 or 1) and writes "Error: ..." to `err`
// on failure.
int run(std::span<const std::string> args, std::ostream& err);

}  // namespace zelvo::entry
