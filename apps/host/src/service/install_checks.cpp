#include "service/install_checks.hpp"

#include "platform/paths.hpp"

namespace zelvo::service {

bool sas_install_check(const std::filesystem::path& path) {
  const auto canonical = platform::canonicalize(path);
  if (!canonical) return false;
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const auto value = platform::environment_variable(variable);
    if (!value) continue;
    const auto directory = platform::canonicalize(*value);
    if (directory && platform::path_starts_with(*canonical, *directory)) return true;
  }
  return false;
}

}  // namespace zelvo::service
