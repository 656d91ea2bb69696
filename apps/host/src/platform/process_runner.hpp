// Running a program to completion with its standard output captured, within a time limit.
//
// Mirrors `CreateProcessW(application, command line, no inherited handles except the three
// standard ones, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment)` with standard input
// and standard error on the NUL device and standard output on an anonymous pipe, then
// `WaitForSingleObject(process, 0)` every poll interval while the pipe is drained, and
// `TerminateProcess` once the time limit has passed.
//
// Linux stand-in: fork and exec with the arguments as argv (Windows joins them into one command
// line with the usual quoting), standard input and error on /dev/null, the caller's environment
// with the given variables set (replacing the caller's values of the same names), and no other
// descriptors inherited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelvo/common/clock.hpp"

namespace zelvo::platform {

struct CapturedRunLimits {
  Duration time_limit{};         // the process is terminated once more than this has passed
  Duration poll_interval{};      // how often the process is tested for having ended
  std::size_t output_limit = 0;  // output beyond this is drained and dropped
  std::uint32_t terminated_exit_code = 1;
};

struct CapturedRun {
  bool timed_out = false;        // terminated at the time limit (the process has ended)
  std::uint32_t exit_code = 0;   // `GetExitCodeProcess`
  std::string output;            // standard output, at most `output_limit` bytes
  bool output_exceeded = false;  // more than `output_limit` bytes were written
};

// Starts `application` with `arguments` (argument 0, the program name, is added) and the
// caller's environment plus `variables`, and waits for it as described above. nullopt when the
// process cannot be started, its output cannot be read or its exit code cannot be obtained.
std::optional<CapturedRun> run_captured(
    const std::filesystem::path& application, std::span<const std::string> arguments,
    std::span<const std::pair<std::string, std::string>> variables, const CapturedRunLimits& limits,
    Clock& clock);

// `GetSystemDirectoryW`: the system directory (Windows\System32), nullopt on failure. Stand-in:
// Windows/System32 under the machine root.
std::optional<std::filesystem::path> system_directory();

}  // namespace zelvo::platform
