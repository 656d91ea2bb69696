// Linux stand-in: an elevated token is an effective uid of 0; the executable's path comes from
// /proc/self/exe.
#include "platform/process.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace zelvo::platform {

bool process_token_elevated() {
  return ::geteuid() == 0;
}

// The file holds each argument followed by a NUL, and the loop cuts at each NUL. Bytes after the
// last NUL are dropped, and an unreadable file gives an empty vector.
std::vector<std::string> process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) break;
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Any error, or an empty or relative link target, gives nullopt.
std::optional<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace zelvo::platform
