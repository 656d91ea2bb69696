// Linux stand-in of the service control manager.
//
// The simulated machine has no service manager yet, so no process was started by one: the
// dispatcher call fails exactly as it does on Windows for a program started by hand.
#include "platform/service_manager.hpp"

namespace zelvo::platform {

std::uint32_t start_service_ctrl_dispatcher(std::string_view, ServiceMain) {
  return kErrorFailedServiceControllerConnect;
}

}  // namespace zelvo::platform
