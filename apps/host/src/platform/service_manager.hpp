// Platform calls of the service control manager.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvo::platform {

// Win32 error numbers the portable code names.
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;

// `StartServiceCtrlDispatcherW` with one entry (`service_name`, `service_main`) and the
// terminating empty entry. Blocks until the service has stopped. Returns 0 on success or the
// system error.
using ServiceMain = void (*)();
std::uint32_t start_service_ctrl_dispatcher(std::string_view service_name,
                                            ServiceMain service_main);

}  // namespace zelvo::platform
