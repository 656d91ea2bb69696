// zelvo-scm: the service control manager of the simulated machine named by ZELVO_MACHINE_ROOT
// (see apps/host/src/platform/posix/service_control_manager.hpp). Runs as root until told to
// end ("hostctl service-manager stop"), SIGTERM or SIGINT, or with --attached until its parent
// ends. It prints "ready" on standard output once it takes requests and then lets go of standard
// output; standard error stays with the services it starts.
//
//   zelvo-scm [--attached] [--test-clock]
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "platform/posix/service_control_manager.hpp"

int main(int argc, char** argv) {
  zelvo::platform::posix::ServiceManagerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--attached") {
      options.attached = true;
    } else if (arg == "--test-clock") {
      options.test_clock = true;
    } else {
      std::cerr << "usage: zelvo-scm [--attached] [--test-clock]\n";
      return 2;
    }
  }
  // "ready" goes out through a copy of standard output, which itself becomes /dev/null so no
  // service inherits the reader's pipe.
  options.ready_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  return zelvo::platform::posix::run_service_control_manager(options);
}
