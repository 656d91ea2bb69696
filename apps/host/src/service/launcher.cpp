/*
 * Keeps one desktop application process alive for the console session. Each pass compares the held
 * process with the active console session, terminates or forgets it, and launches again once the
 * retry deadline allows. The two constructors differ only in the launch function. `run` repeats
 * passes until the stop signal and then ends whatever is still held.
 */
#include "service/launcher.hpp"

#include "platform/console.hpp"

namespace zelvo::service {

Launcher::Launcher(std::filesystem::path helper_path, std::string enrolled_sid, Clock& clock)
    : Launcher(
          [helper = std::move(helper_path), sid = std::move(enrolled_sid), &clock](
              std::uint32_t session) { return launch_in_session(helper, session, sid, clock); },
          clock) {}

// `retry_at_` starts at the current time, so the first pass that sees a console session may launch
// at once.
Launcher::Launcher(Launch launch, Clock& clock)
    : launch_(std::move(launch)), clock_(clock), retry_at_(clock.now()) {}

Launcher::~Launcher() = default;

void Launcher::forget(bool terminate) {
  if (!held_) return;
  if (terminate && platform::process_exit_code(held_->process) == platform::kStillActive)
    platform::terminate_process(held_->process, 0);
  held_.reset();  // its broker stops with it
}

void Launcher::pass() {
  const std::uint32_t session = platform::active_console_session_id();
  if (held_) {
    if (session != held_->session_id)
      forget(true);
    else if (platform::process_exit_code(held_->process) != platform::kStillActive)
      forget(false);
  }
  // This runs after the forget steps, so a process dropped in this pass can be replaced in the
  // same pass if the deadline has already passed.
  if (held_ || session == platform::kNoConsoleSession || clock_.now() < retry_at_) return;
  auto launched = launch_(session);
  if (launched) held_ = std::move(*launched);
  // A failure is not retried sooner, even when the session changes in between.
  retry_at_ = clock_.now() + kLaunchRetry;
}

void Launcher::run(StopSignal& stop) {
  do {
    pass();
  } while (!stop.wait_for(clock_, kLauncherPass));
  // Reached even when the stop was raised before the first wait, after exactly one pass.
  forget(true);
}

}  // namespace zelvo::service
