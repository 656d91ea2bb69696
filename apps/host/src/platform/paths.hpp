// Path facilities: canonical paths, component-wise comparison, and the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

// The canonical form of an existing path: absolute, with every link and "."/".." resolved
// (`GetFinalPathNameByHandleW` on Windows). nullopt when the path cannot be resolved.
std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// `GetEnvironmentVariableW` of the service process: nullopt when unset.
std::optional<std::string> environment_variable(std::string_view name);

// Component-by-component comparison of two paths, as the system compares paths.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` lies at or below `directory`, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace zelvo::platform
