// Starting processes under a token, waiting for them, their exit codes, and ending them.
//
// Linux stand-in: a process is started with fork and exec. The command line is split into argv
// with the Windows argument rules (`split_command_line`); the application name is the file that
// is executed. The child runs as the token's uid and gid, inherits the caller's environment with
// ZELVO_SESSION_ID set to the token's session, and inherits no descriptors beyond standard input,
// output and error. A process handle holds a pidfd, so it never refers to a reused process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/token.hpp"
#include "zelvo/common/clock.hpp"

namespace zelvo::platform {

// `GetExitCodeProcess` of a process that is still running.
inline constexpr std::uint32_t kStillActive = 259;

// The environment variable in which a started process finds its session (stand-in only).
inline constexpr std::string_view kSessionIdVariable = "ZELVO_SESSION_ID";

// A process handle: closing it does not end the process.
class ProcessHandle {
 public:
  ProcessHandle() = default;
#ifdef _WIN32
  // Takes ownership of a process handle.
  ProcessHandle(void* native, std::uint32_t pid) : native_(native), pid_(pid) {}
#else
  ProcessHandle(int pidfd, std::uint32_t pid) : pidfd_(pidfd), pid_(pid) {}
#endif
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

#ifdef _WIN32
  bool valid() const noexcept {
    return native_ != nullptr;
  }
#else
  bool valid() const noexcept {
    return pidfd_ >= 0;
  }
#endif
  std::uint32_t process_id() const noexcept {
    return pid_;
  }

 private:
  friend bool process_has_exited(ProcessHandle& process);
  friend std::optional<std::uint32_t> process_exit_code(ProcessHandle& process);
  friend bool terminate_process(ProcessHandle& process, std::uint32_t exit_code);
  void close() noexcept;

#ifdef _WIN32
  void* native_ = nullptr;  // the process handle
  std::uint32_t pid_ = 0;
#else
  bool reap(bool block) noexcept;

  int pidfd_ = -1;
  std::uint32_t pid_ = 0;
  bool exited_ = false;
  std::uint32_t exit_code_ = 0;
  std::optional<std::uint32_t> terminated_with_;
#endif
};

// `CreateProcessAsUserW(token, application, command_line, ..., no inherited handles,
// CREATE_UNICODE_ENVIRONMENT, inherited environment, desktop)`; the thread handle is closed at
// once. nullopt when the process cannot be created (including an application that cannot be
// executed).
std::optional<ProcessHandle> create_process_as_user(const Token& token,
                                                    const std::filesystem::path& application,
                                                    std::string_view command_line,
                                                    std::string_view desktop);

// An environment block: "NAME=value" entries.
using EnvironmentBlock = std::vector<std::string>;

// `CreateEnvironmentBlock(token, inherit = FALSE)`: the environment a process of the token's user
// gets, without the caller's own variables; nullopt on failure. Stand-in: the system's variables
// (ZELVO_MACHINE_ROOT, ProgramData, ProgramFiles, ProgramFiles(x86), SystemRoot, windir and PATH,
// as the caller has them) and the user's (USERNAME, USER, LOGNAME, USERPROFILE and HOME from the
// user's account, which must exist).
std::optional<EnvironmentBlock> create_environment_block(const Token& token);

// `CreateProcessAsUserW` as above, with CREATE_UNICODE_ENVIRONMENT and `environment` instead of
// the caller's environment.
std::optional<ProcessHandle> create_process_as_user(const Token& token,
                                                    const std::filesystem::path& application,
                                                    std::string_view command_line,
                                                    std::string_view desktop,
                                                    const EnvironmentBlock& environment);

// `WaitForSingleObject(process, 0) == WAIT_OBJECT_0`: the process has ended. A handle that
// cannot be queried counts as ended.
bool process_has_exited(ProcessHandle& process);

// `WaitForSingleObject(process, timeout)`, polling on `clock`: true once the process has ended,
// false when `timeout` passed first.
bool wait_for_process(ProcessHandle& process, Duration timeout, Clock& clock);

// `GetExitCodeProcess`: kStillActive while running; nullopt on failure.
std::optional<std::uint32_t> process_exit_code(ProcessHandle& process);

// `TerminateProcess(process, exit_code)`: the process is ended and, once it has, reports
// `exit_code`. False when the call fails (a process that has already ended succeeds).
bool terminate_process(ProcessHandle& process, std::uint32_t exit_code);

// `GetCurrentProcessId`.
std::uint32_t current_process_id();

// `CommandLineToArgvW`: the arguments of a command line under the Windows rules. The first
// argument (the program) ends at the first space or tab, or at the closing quote if it starts
// with one, and takes no escapes. In the others, 2n backslashes before a quote give n backslashes
// and the quote opens or closes a quoted part; 2n+1 backslashes give n backslashes and a literal
// quote; a doubled quote inside a quoted part is a literal quote; other backslashes are literal.
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace zelvo::platform
