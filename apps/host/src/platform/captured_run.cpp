#include "platform/captured_run.hpp"

namespace zelvo::platform {

namespace {

// How long a terminated process is given to end before the run is reported anyway.
constexpr Duration kTerminatedWait = std::chrono::seconds(10);

}  // namespace

void keep_output(CapturedRun& run, const CapturedRunLimits& limits, std::string_view data) {
  const std::size_t room = limits.output_limit - run.output.size();
  run.output.append(data.substr(0, room));
  if (data.size() > room) run.output_exceeded = true;
}

std::optional<CapturedRun> collect_captured_run(ProcessHandle& process,
                                                const CapturedRunLimits& limits, Clock& clock,
                                                const DrainOutput& drain) {
  CapturedRun run;
  bool at_end = false;
  const Instant start = clock.now();
  while (true) {
    if (!at_end && !drain(run, at_end)) {
      terminate_process(process, limits.terminated_exit_code);
      return std::nullopt;
    }
    if (process_has_exited(process)) break;
    if (clock.now() - start > limits.time_limit) {
      terminate_process(process, limits.terminated_exit_code);
      wait_for_process(process, kTerminatedWait, clock);
      run.timed_out = true;
      break;
    }
    clock.sleep_for(limits.poll_interval);
  }
  // What the process wrote before it ended is still in the pipe.
  if (!at_end && !drain(run, at_end)) return std::nullopt;
  const auto code = process_exit_code(process);
  if (!code) return std::nullopt;
  run.exit_code = *code;
  return run;
}

}  // namespace zelvo::platform
