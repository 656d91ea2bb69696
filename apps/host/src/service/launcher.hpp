// The launcher loop of the `ZelvoHost` service: keeps the desktop application running for the
// enrolled user in the active console session.
//
// Each pass reads the active console session. A held process whose session is no longer the
// console's is terminated (exit code 0) if still running and forgotten together with its SAS
// broker; one that has exited is forgotten. With no process held, a console session present and
// the retry deadline passed, the desktop application is launched there (session_launch.hpp); the
// retry deadline then moves 15 s on, whether the launch succeeded or not. Between passes the loop
// waits up to 5 s for the stop signal, and leaves at once when it arrives, terminating the process
// it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/session_launch.hpp"
#include "zelvo/common/clock.hpp"

namespace zelvo::service {

inline constexpr Duration kLaunchRetry = seconds(15);
inline constexpr Duration kLauncherPass = seconds(5);

class Launcher {
 public:
  using Launch = std::function<std::expected<LaunchedProcess, std::string>(std::uint32_t session)>;

  // Launches with `launch_in_session(helper_path, session, enrolled_sid, clock)`.
  Launcher(std::filesystem::path helper_path, std::string enrolled_sid, Clock& clock);
  // Launches with `launch` (for tests).
  Launcher(Launch launch, Clock& clock);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // One pass of the loop.
  void pass();
  // Passes until `stop` is raised; then terminates the held process, if it still runs.
  void run(StopSignal& stop);

  // The process held, if any.
  const LaunchedProcess* held() const { return held_ ? &*held_ : nullptr; }

 private:
  void forget(bool terminate);

  Launch launch_;
  Clock& clock_;
  std::optional<LaunchedProcess> held_;
  Instant retry_at_;
};

}  // namespace zelvo::service
