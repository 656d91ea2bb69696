// Linux stand-in of the path facilities.
#include "platform/paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace zelvo::platform {

// An empty path gives nullopt before any filesystem call. canonical resolves every symlink and
// needs the path to exist, so any error becomes nullopt instead of an exception.
std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// getenv needs a NUL-terminated name, so the view is copied first. An unset variable gives
// nullopt, while a set but empty one gives an empty string.
std::optional<std::string> environment_variable(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace zelvo::platform
