// Linux stand-in: an elevated token is an effective uid of 0; the executable's path comes from
// /proc/self/exe.
#include "platform/process.hpp"

#include <unistd.h>

#include <system_error>

namespace zelvo::platform {

bool process_token_elevated() {
  return ::geteuid() == 0;
}

std::optional<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace zelvo::platform
