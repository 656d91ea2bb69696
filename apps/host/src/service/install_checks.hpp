// Checks that an executable is part of the protected installation.
#pragma once

#include <filesystem>

namespace zelvo::service {

// The lighter check before a SAS broker or a desktop worker is started: the canonical path lies
// under the directory named by the `ProgramFiles` or `ProgramFiles(x86)` environment variable.
// No error of its own: each caller turns "no" into its own code.
bool sas_install_check(const std::filesystem::path& path);

}  // namespace zelvo::service
