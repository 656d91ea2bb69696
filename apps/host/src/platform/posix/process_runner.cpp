// Linux stand-in of running a program with its output captured (see process_runner.hpp).
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/captured_run.hpp"
#include "platform/posix/machine.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/process_control.hpp"

extern char** environ;

namespace zelvo::platform {

namespace {

// Reads what the pipe holds now without waiting. False on a read error; `at_end` once the
// writing ends are all closed.
bool drain(int fd, const CapturedRunLimits& limits, CapturedRun& run, bool& at_end) {
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The read end is non-blocking, so EAGAIN or EWOULDBLOCK means nothing more is there for now
      // and counts as success; any other error gives false.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
      at_end = true;
      return true;
    }
    // Each chunk is passed to keep_output together with the limits.
    keep_output(run, limits, {buffer, static_cast<std::size_t>(n)});
  }
}

}  // namespace

std::optional<CapturedRun> run_captured(
    const std::filesystem::path& application, std::span<const std::string> arguments,
    std::span<const std::pair<std::string, std::string>> variables, const CapturedRunLimits& limits,
    Clock& clock) {
  const std::string app = application.string();
  std::vector<char*> argv;
  // argv[0] is the application path itself, followed by the arguments.
  argv.push_back(const_cast<char*>(app.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> added;
  for (const auto& [name, value] : variables) added.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : variables)
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=')
        replaced = true;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  // The child's stdout goes to this pipe, and its stdin and stderr go to /dev/null.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix::UniqueFd read_end(out[0]);
  posix::UniqueFd write_end(out[1]);
  posix::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int report[2];
  // UniqueFd closes whatever was already opened on every early return.
  if (!null_device.valid() || ::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  posix::UniqueFd report_read(report[0]);
  posix::UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Only async-signal-safe calls from here on. dup2 clears close-on-exec on the copies.
    int err = 0;
    // These copies sit below 3, so the close_range below leaves them open across exec.
    if (::dup2(null_device.get(), 0) < 0 || ::dup2(write_end.get(), 1) < 0 ||
        ::dup2(null_device.get(), 2) < 0)
      err = errno;
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (err == 0) {
      ::execve(app.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] auto w = ::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  // The parent's write ends must be closed. Otherwise the report read never sees end of file after
  // a successful exec, and the output pipe never reaches its end.
  write_end.reset();
  report_write.reset();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  ProcessHandle process(pidfd, static_cast<std::uint32_t>(pid));
  // drain must never wait. If the flag cannot be set, the child is killed with the limits' exit
  // code.
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    terminate_process(process, limits.terminated_exit_code);
    return std::nullopt;
  }

  // read_end stays open until collect_captured_run returns, and the lambda lets it pull output.
  return collect_captured_run(process, limits, clock, [&](CapturedRun& run, bool& at_end) {
    return drain(read_end.get(), limits, run, at_end);
  });
}

std::optional<std::filesystem::path> system_directory() {
  // The path is taken relative to the simulated machine.
  return posix::machine_path("Windows/System32");
}

}  // namespace zelvo::platform
