/*
 * Starts the desktop application for one session. It takes that session's user token, checks the
 * token's user against the enrolled SID, builds the user's environment block, and creates the
 * process on the interactive desktop. The result carries the process handle, its id and session,
 * and a per-process SAS broker when the install check passes and the broker starts. Each failure
 * before the process exists returns a text error and launches nothing.
 */
#include "service/session_launch.hpp"

#include "platform/console.hpp"
#include "platform/token.hpp"
#include "service/install_checks.hpp"

namespace zelvo::service {

namespace {

inline constexpr std::string_view kDesktop = "winsta0\\default";

// Only A to Z are folded; every other byte must match exactly. For example, "s-1-22-1-65534"
// equals "S-1-22-1-65534", but strings of different lengths never match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string system_error(std::string_view call, std::uint32_t error) {
  return std::string(call) + " failed with system error " + std::to_string(error);
}

}  // namespace

std::expected<LaunchedProcess, std::string> launch_in_session(
    const std::filesystem::path& helper_path, std::uint32_t session, std::string_view enrolled_sid,
    Clock& clock) {
  // The token and the environment block are released on every path out.
  auto token = platform::query_user_token(session);
  if (!token) return std::unexpected(system_error("WTSQueryUserToken", token.error()));
  const auto user = platform::token_user_sid(*token);
  if (!user || !equal_ignoring_ascii_case(*user, enrolled_sid))
    return std::unexpected(std::string(kUserNotEnrolled));
  const auto environment = platform::create_environment_block(*token);
  if (!environment) return std::unexpected(std::string("CreateEnvironmentBlock failed"));

  // The quotes keep a helper path containing spaces as one argument; the tests expect exactly
  // these three arguments.
  const std::string command_line = "\"" + helper_path.string() + "\" --host-only --minimized";
  auto process =
      platform::create_process_as_user(*token, helper_path, command_line, kDesktop, *environment);
  if (!process) return std::unexpected(std::string("CreateProcessAsUserW failed"));

  LaunchedProcess launched;
  launched.process_id = process->process_id();
  launched.process = std::move(*process);
  launched.session_id = session;
  // The broker is tied to the process id, as its pipe name "ZelvoHost-SAS-<pid>" in the tests
  // shows, so an id of 0 gets no broker.
  if (launched.process_id != 0 && sas_install_check(helper_path)) {
    // Without its broker the application still runs; it only cannot ask for Ctrl+Alt+Del.
    auto broker = sas::start_broker(sas::BrokerMode::per_process, launched.process_id,
                                    std::string(enrolled_sid), helper_path, clock);
    if (broker) launched.broker = std::move(*broker);
  }
  return launched;
}

}  // namespace zelvo::service
