// For tests: the simulated machine's service control manager (`zelvo-scm`) running for the
// machine named by ZELVO_MACHINE_ROOT, attached to the test process, and ended with the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/posix/service_control_manager.hpp"
#include "platform/service_manager.hpp"

namespace zelvo::platform::testing {

inline const std::string kServiceManagerProgram = ZELVO_BINARY_DIR "/tools/scm/zelvo-scm";

class TestServiceManager {
 public:
  // Starts the manager and waits (at most 10 s) until it takes requests; `ready()` tells whether
  // it does.
  explicit TestServiceManager(bool test_clock = false) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const char* argv[] = {kServiceManagerProgram.c_str(), "--attached",
                            test_clock ? "--test-clock" : nullptr, nullptr};
      ::execv(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    char buffer[16];
    while (pid_ > 0 && got.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ready_ = got == "ready\n";
  }
  ~TestServiceManager() { stop(); }
  TestServiceManager(const TestServiceManager&) = delete;
  TestServiceManager& operator=(const TestServiceManager&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Asks the manager to end (it stops its services first) and collects it; kills it if it has not
  // ended within 30 s. Returns the manager's exit status, or -1.
  int stop() {
    if (pid_ <= 0) return -1;
    if (ready_) posix::shutdown_service_manager();
    int status = -1;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Polls the service's status (every 5 ms, at most `limit`) until `done` holds; returns the last
// status read, or nullopt when none could be read.
inline std::optional<ServiceStatus> wait_for_service(
    std::string_view name, const std::function<bool(const ServiceStatus&)>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<ServiceStatus> last;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (auto manager = open_sc_manager(kScManagerConnect)) {
      if (auto service = open_service(*manager, name, kServiceQueryStatus)) {
        if (auto status = query_service_status(*service)) {
          last = *status;
          if (done(*status)) return last;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

}  // namespace zelvo::platform::testing
