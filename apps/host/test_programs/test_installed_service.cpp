// A stand-in for the installed service executable in the service installation tests, installed
// as `ZelvoServis.exe` so the services' binary paths are the real ones. Run by the service
// manager, it ignores its arguments, reports running (stop accepted) and reports stopped with exit
// code 0 on the first stop control. Files beside it change that:
//   ignore-stop   the stop control is answered with no error and nothing else happens
//   slow-start    it waits one second before reporting running
// It ends by itself after 120 seconds at the latest. Started by hand, it exits with 1.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "zelvo/common/clock.hpp"

namespace {

namespace platform = zelvo::platform;
namespace fs = std::filesystem;

fs::path g_directory;
zelvo::StopSignal g_stop;

bool beside(const char* name) {
  std::error_code ec;
  return fs::exists(g_directory / name, ec);
}

std::uint32_t handler(std::uint32_t control, void*) {
  if (control == platform::kServiceControlStop) {
    if (!beside("ignore-stop")) g_stop.raise();
    return platform::kErrorSuccess;
  }
  if (control == platform::kServiceControlInterrogate) return platform::kErrorSuccess;
  return platform::kErrorCallNotImplemented;
}

void service_main() {
  const auto handle = platform::register_service_ctrl_handler("ZelvoTest", handler, nullptr);
  if (!handle) return;
  if (beside("slow-start")) zelvo::real_clock().sleep_for(zelvo::seconds(1));
  platform::ServiceStatus status;
  status.current_state = platform::kServiceRunning;
  status.controls_accepted = platform::kServiceAcceptStop;
  if (!platform::set_service_status(*handle, status)) return;
  g_stop.wait_for(zelvo::real_clock(), zelvo::seconds(120));
  status.current_state = platform::kServiceStopped;
  status.controls_accepted = 0;
  platform::set_service_status(*handle, status);
}

}  // namespace

int main() {
  const auto self = platform::running_executable_path();
  if (!self) return 1;
  g_directory = self->parent_path();
  return platform::start_service_ctrl_dispatcher("ZelvoTest", service_main) == 0 ? 0 : 1;
}
