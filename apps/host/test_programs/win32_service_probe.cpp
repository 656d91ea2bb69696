// A service run by the Windows service manager in the service tests, through the real dispatcher:
//
//   zelvo_win32_service_probe MODE RECORD_FILE
//
// MODE "run": registers its handler, reports running (stop accepted), waits for the stop control
// (at most 60 s) and reports stopped with exit code 0; "silent": the service main returns without
// registering or reporting anything. Each event is appended to RECORD_FILE as one line: "main",
// "control N", "stopped". Started by hand it prints "dispatcher ERROR" and exits with 1.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/service_manager.hpp"
#include "platform/win32/handle.hpp"

namespace {

namespace platform = zelvo::platform;

std::string g_mode;
std::string g_record;
zelvo::platform::win32::UniqueHandle g_stop;

void note(const std::string& line) {
  if (std::FILE* f = std::fopen(g_record.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::uint32_t handler(std::uint32_t control, void* context) {
  note("control " + std::to_string(control));
  if (context != &g_stop) return platform::kErrorInvalidParameter;
  if (control == platform::kServiceControlStop) {
    ::SetEvent(g_stop.get());
    return platform::kErrorSuccess;
  }
  if (control == platform::kServiceControlInterrogate) return platform::kErrorSuccess;
  return platform::kErrorCallNotImplemented;
}

void service_main() {
  note("main");
  if (g_mode == "silent") return;
  const auto handle = platform::register_service_ctrl_handler("ZelvoProbe", handler, &g_stop);
  if (!handle) return;
  platform::ServiceStatus status;
  status.current_state = platform::kServiceRunning;
  status.controls_accepted = platform::kServiceAcceptStop;
  if (!platform::set_service_status(*handle, status)) return;
  ::WaitForSingleObject(g_stop.get(), 60'000);
  note("stopped");
  status.current_state = platform::kServiceStopped;
  status.controls_accepted = 0;
  platform::set_service_status(*handle, status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_mode = argv[1];
  g_record = argv[2];
  g_stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!g_stop) return 1;
  const std::uint32_t error = platform::start_service_ctrl_dispatcher("ZelvoProbe", service_main);
  if (error != 0) {
    std::printf("dispatcher %u\n", static_cast<unsigned>(error));
    return 1;
  }
  return 0;
}
