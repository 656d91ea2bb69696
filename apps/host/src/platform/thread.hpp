// Threads as the system sees them.
#pragma once

#include <string_view>

namespace zelvo::platform {

// `SetThreadDescription(GetCurrentThread(), name)`. The Linux stand-in keeps the first 15 bytes
// (the kernel's limit). Failures are ignored: the name only helps a debugger.
void set_current_thread_name(std::string_view name);

}  // namespace zelvo::platform
