// The simulated machine's service control manager process (the body of `zelvo-scm`), and the
// requests other processes send it. See platform/service_manager.hpp for what it keeps where.
//
// One manager per machine root: it holds `system/services/manager.lock` for its whole life and
// listens on `system/services/manager` (root only). It is single-threaded: one poll loop over its
// socket, its clients, and per service process a pidfd and the two channel sockets, so it never
// waits on a service. On start it records every service stopped (a fresh boot), removes services
// marked for deletion and starts the automatic ones. It ends on a "shutdown" request, SIGTERM or
// SIGINT, or (attached) when its parent process ends: it sends a stop control to each running
// service that accepts one, waits up to 20 s for the processes to end, kills what is left, and
// records every service stopped.
//
// Time: restart delays and request deadlines run on the manager's clock. With a test clock that
// clock moves only when a client asks ("advance"), so tests see a 5 s restart delay without
// waiting 5 s.
#pragma once

#include <string>
#include <string_view>

#include "platform/service_manager.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform::posix {

struct ServiceManagerOptions {
  // End when the parent process ends.
  bool attached = false;
  // Run on a test clock that only "advance" requests move.
  bool test_clock = false;
  // Where to write "ready\n" once the socket listens (-1: nowhere); closed after.
  int ready_fd = -1;
};

// Runs the manager of the machine named by ZELVO_MACHINE_ROOT until it ends; returns the exit
// status (0 after a clean end, 1 when it could not start: not root, no machine root, a refused
// services folder, or another manager already running).
int run_service_control_manager(const ServiceManagerOptions& options);

// Sends one request to this machine's manager and returns its reply, waiting at most `timeout`.
// RPC_S_SERVER_UNAVAILABLE when no manager answers.
ServiceResult<json::Value> ask_service_manager(std::string_view request, Duration timeout);

// Asks the manager to stop its services and end, and waits (at most 30 s) until it has.
ServiceStatusResult shutdown_service_manager();
// Moves a test-clock manager's clock by `d` and returns once it has acted on the new time.
ServiceStatusResult advance_service_manager_clock(Duration d);

}  // namespace zelvo::platform::posix
