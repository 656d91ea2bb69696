#include "interactive/interactive_mode.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include "sas/sas_client.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::desktop {

int run_interactive(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != kMinimizedOption)) {
    err << "Usage: zelvo-desktop.exe " << kHostOnlyOption << " " << kMinimizedOption << "\n";
    return 2;
  }
  // The signals are taken from a queue in this loop instead of by handlers.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    err << "Error: \"sigprocmask\"\n";
    return 1;
  }
  out << "ready" << std::endl;
  const std::string own_pipe = own_sas_pipe_name();
  for (;;) {
    // Bounded waits: the loop looks at least once a second.
    const timespec timeout{1, 0};
    const int s = ::sigtimedwait(&signals, nullptr, &timeout);
    if (s < 0) continue;  // timed out or interrupted
    if (s != SIGUSR1) return 0;
    const auto reply = send_sas_request(own_pipe);
    if (reply)
      out << *reply << std::endl;
    else
      out << "Error: " << describe(reply.error()) << std::endl;
  }
}

}  // namespace zelvo::desktop
