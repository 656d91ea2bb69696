/*
 * Starts programs under a token's uid and gid and follows them through pidfds held by
 * ProcessHandle. start_as_user forks, switches the child to the token's identity and execs; a
 * close-on-exec pipe tells the parent whether exec failed before it opens a pidfd for the child.
 * ProcessHandle::reap collects the exit status with waitid on that pidfd and caches it, and
 * process_has_exited, process_exit_code, terminate_process and close all go through it, so no
 * zombie is left behind. create_environment_block builds an environment from the token user's
 * passwd entry plus a few variables of the current process.
 */
#include "platform/process_control.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/posix/token_state.hpp"

extern char** environ;

namespace zelvo::platform {

namespace {

// How long terminating waits to collect the killed process.
constexpr int kTerminateReapMs = 100;

// Issues pidfd_open through syscall with no flags; it returns -1 with errno set on failure.
int pidfd_open_compat(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  close();
}

// The pidfd moves and the source is left at -1, so only one handle ever closes or reaps it; the
// cached status fields are copied.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)),
      pid_(other.pid_),
      exited_(other.exited_),
      exit_code_(other.exit_code_),
      terminated_with_(other.terminated_with_) {}

// Any pidfd this handle already holds is reaped and closed before it takes the other's; a
// self-move changes nothing.
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = other.pid_;
    exited_ = other.exited_;
    exit_code_ = other.exit_code_;
    terminated_with_ = other.terminated_with_;
  }
  return *this;
}

void ProcessHandle::close() noexcept {
  if (pidfd_ < 0) return;
  // The stand-in is the child's parent: collect it if it has ended so no zombie stays behind.
  reap(false);
  ::close(pidfd_);
  pidfd_ = -1;
}

// Returns true once the exit status is known, and caches it so later calls skip waitid. block
// false adds WNOHANG, and a handle without a pidfd counts as ended.
bool ProcessHandle::reap(bool block) noexcept {
  if (exited_) return true;
  if (pidfd_ < 0) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Not our child (or already collected elsewhere): fall back to the pidfd's readiness.
    if (errno == ECHILD) {
      exited_ = true;
      // The status cannot be read, so exit code 1 is recorded and the process counts as ended.
      exit_code_ = 1;
      return true;
    }
    return false;
  }
  // info starts zeroed, and with WNOHANG waitid leaves si_pid at 0 when the child has not ended.
  if (info.si_pid == 0) return false;  // still running
  exited_ = true;
  // A normal exit keeps its status. A SIGKILL after terminate_process reports the code it was
  // given. Any other signal gives 128 plus the signal number, e.g. SIGTERM (15) gives 143.
  if (info.si_code == CLD_EXITED)
    exit_code_ = static_cast<std::uint32_t>(info.si_status);
  else if (terminated_with_ && info.si_status == SIGKILL)
    exit_code_ = *terminated_with_;
  else
    exit_code_ = 128u + static_cast<std::uint32_t>(info.si_status);
  return true;
}

namespace {

// Starts the process with `environment` (entries "NAME=value"; the token's session is added).
std::optional<ProcessHandle> start_as_user(const Token& token,
                                           const std::filesystem::path& application,
                                           std::string_view command_line,
                                           const std::vector<const char*>& environment) {
  // An empty command line gives no process. argv points into args, which outlives the fork and
  // exec.
  const auto args = split_command_line(command_line);
  if (args.empty()) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Any session entry in the given environment is dropped and one with the token's session id is
  // appended, so the child sees exactly one kSessionIdVariable entry.
  const std::string session_entry =
      std::string(kSessionIdVariable) + "=" + std::to_string(token.state().session_id);
  std::vector<char*> envp;
  const std::string prefix = std::string(kSessionIdVariable) + "=";
  for (const char* e : environment)
    if (std::strncmp(e, prefix.c_str(), prefix.size()) != 0) envp.push_back(const_cast<char*>(e));
  envp.push_back(const_cast<char*>(session_entry.c_str()));
  envp.push_back(nullptr);

  const std::string app = application.string();
  const uid_t uid = token.state().uid;
  const gid_t gid = token.state().gid;
  // The identity is switched only when the token's uid or gid differs from the effective ones.
  const bool change_identity = uid != ::geteuid() || gid != ::getegid();

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  // Exec closes both close-on-exec ends in the child, so after a successful exec the parent's read
  // below returns 0.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int err = 0;
    // Groups and the gid are set before the uid because once root is dropped by setresuid they can
    // no longer be changed.
    if (change_identity && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                            ::setresuid(uid, uid, uid) != 0))
      err = errno;
    if (err == 0) {
      ::execve(app.c_str(), argv.data(), envp.data());
      err = errno;
    }
    // The child sends its errno to the parent and exits with 127 without running exit handlers.
    [[maybe_unused]] auto w = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    // The read blocks until the child either execs (0 bytes) or writes its errno (n > 0).
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Without a pidfd the child cannot be followed, so it is killed and reaped instead of left
  // running.
  const int pidfd = pidfd_open_compat(pid);
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return ProcessHandle(pidfd, static_cast<std::uint32_t>(pid));
}

}  // namespace

// The desktop is ignored, and the current process's environment is passed on as it is.
std::optional<ProcessHandle> create_process_as_user(const Token& token,
                                                    const std::filesystem::path& application,
                                                    std::string_view command_line,
                                                    std::string_view /*desktop*/) {
  std::vector<const char*> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.push_back(*e);
  return start_as_user(token, application, command_line, inherited);
}

std::optional<ProcessHandle> create_process_as_user(const Token& token,
                                                    const std::filesystem::path& application,
                                                    std::string_view command_line,
                                                    std::string_view /*desktop*/,
                                                    const EnvironmentBlock& environment) {
  std::vector<const char*> entries;
  for (const auto& e : environment) entries.push_back(e.c_str());
  return start_as_user(token, application, command_line, entries);
}

// Looks up the token's uid in a 16 KiB buffer; a failed lookup or a missing user gives nullopt.
// The machine variables are copied only when set here, and the user name and home come from the
// passwd entry.
std::optional<EnvironmentBlock> create_environment_block(const Token& token) {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(token.state().uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  EnvironmentBlock block;
  for (const char* name : {"ZELVO_MACHINE_ROOT", "ProgramData", "ProgramFiles", "ProgramFiles(x86)",
                           "SystemRoot", "windir", "PATH"})
    if (const char* value = std::getenv(name)) block.push_back(std::string(name) + "=" + value);
  for (const char* name : {"USERNAME", "USER", "LOGNAME"})
    block.push_back(std::string(name) + "=" + entry.pw_name);
  for (const char* name : {"USERPROFILE", "HOME"})
    block.push_back(std::string(name) + "=" + entry.pw_dir);
  return block;
}

// A handle without a pidfd counts as exited.
bool process_has_exited(ProcessHandle& process) {
  if (!process.valid()) return true;
  return process.reap(false);
}

std::optional<std::uint32_t> process_exit_code(ProcessHandle& process) {
  if (!process.valid()) return std::nullopt;
  // kStillActive is returned while the process runs.
  if (!process.reap(false)) return kStillActive;
  return process.exit_code_;
}

bool terminate_process(ProcessHandle& process, std::uint32_t exit_code) {
  if (!process.valid()) return false;
  // A process that has already ended is not signalled, and its recorded exit code stays.
  if (process.reap(false)) return true;
  // This is set before the signal so that reap maps the resulting SIGKILL to the requested code.
  process.terminated_with_ = exit_code;
  // ESRCH means the process is already gone, which still counts as success.
  if (::syscall(SYS_pidfd_send_signal, process.pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return false;
  // A killed process normally ends at once; collect it so its exit code is known, but never wait
  // long for one that cannot end yet (stuck in the kernel): a later reap collects it.
  pollfd ended{process.pidfd_, POLLIN, 0};
  int rc;
  do {
    // Waits at most kTerminateReapMs (100 ms) for the pidfd to turn readable. The result is not
    // checked because reap(false) decides whether the process has ended.
    rc = ::poll(&ended, 1, kTerminateReapMs);
  } while (rc < 0 && errno == EINTR);
  process.reap(false);
  return true;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace zelvo::platform
