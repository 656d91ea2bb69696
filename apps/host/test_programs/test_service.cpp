// A service for the service manager's tests, run through the real dispatcher:
//
//   zelvo_test_service MODE RECORD_FILE
//
// MODE "run": reports running (stop accepted), waits for the stop control, reports stopped with
// exit code 0; "fail_on_stop": the same, but reports stopped with exit code 1; "silent": the
// service main returns without reporting anything. Every event is appended to RECORD_FILE as one
// line: "main PID", "control N", "stopped". Started by hand, it prints "dispatcher ERROR" and
// exits with 1. It ends by itself after 120 seconds at the latest.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "platform/service_manager.hpp"
#include "zelvo/common/clock.hpp"

namespace {

namespace platform = zelvo::platform;

std::string g_mode;
std::string g_record;
zelvo::StopSignal g_stop;

void note(const std::string& line) {
  std::ofstream(g_record, std::ios::app) << line << '\n';
}

std::uint32_t handler(std::uint32_t control, void*) {
  note("control " + std::to_string(control));
  if (control == platform::kServiceControlStop) {
    g_stop.raise();
    return platform::kErrorSuccess;
  }
  if (control == platform::kServiceControlInterrogate) return platform::kErrorSuccess;
  return platform::kErrorCallNotImplemented;
}

void service_main() {
  note("main " + std::to_string(::getpid()));
  if (g_mode == "silent") return;
  const auto handle = platform::register_service_ctrl_handler("ZelvoTest", handler, nullptr);
  if (!handle) return;
  platform::ServiceStatus status;
  status.current_state = platform::kServiceRunning;
  status.controls_accepted = platform::kServiceAcceptStop;
  if (!platform::set_service_status(*handle, status)) return;
  g_stop.wait_for(zelvo::real_clock(), std::chrono::seconds(120));
  status.current_state = platform::kServiceStopped;
  status.controls_accepted = 0;
  status.win32_exit_code = g_mode == "fail_on_stop" ? 1 : 0;
  platform::set_service_status(*handle, status);
  note("stopped");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_mode = argv[1];
  g_record = argv[2];
  const std::uint32_t error = platform::start_service_ctrl_dispatcher("ZelvoTest", service_main);
  if (error != 0) {
    std::cout << "dispatcher " << error << std::endl;
    return 1;
  }
  return 0;
}
