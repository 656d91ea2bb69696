// The waiting half of `run_captured`, the same wherever the process was started: the output pipe
// is drained every poll interval until the process ends, and the process is terminated once the
// time limit has passed.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/process_control.hpp"
#include "platform/process_runner.hpp"

namespace zelvo::platform {

// Appends what still fits under the output limit; more than that marks the run as exceeded.
void keep_output(CapturedRun& run, const CapturedRunLimits& limits, std::string_view data);

// Reads what the pipe holds now without waiting, passing it to `keep_output`. False on a read
// error; sets `at_end` once every writing end is closed.
using DrainOutput = std::function<bool(CapturedRun& run, bool& at_end)>;

// Waits for `process` as described above, then collects the rest of its output and its exit
// code. nullopt when the output cannot be read (the process is terminated then) or the exit code
// cannot be obtained.
std::optional<CapturedRun> collect_captured_run(ProcessHandle& process,
                                                const CapturedRunLimits& limits, Clock& clock,
                                                const DrainOutput& drain);

}  // namespace zelvo::platform
