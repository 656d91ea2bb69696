// Checks that an executable is part of the protected installation.
#pragma once

#include <filesystem>
#include <string_view>

#include "zelvo/common/error.hpp"

namespace zelvo::service {

inline constexpr std::string_view kInstallDirectoryName = "zelvo";
inline constexpr std::string_view kDesktopApplicationName = "zelvo-desktop.exe";
inline constexpr std::string_view kServiceExecutableName = "ZelvoServis.exe";

// The two executables of the protected installation, as absolute canonical paths.
struct InstalledApplication {
  std::filesystem::path desktop_application;
  std::filesystem::path service_executable;
};

// Proves that `executable` lies in the protected installation: a directory named "zelvo" (any
// case) directly in a program files folder, itself and both executables free of reparse points
// and writable only by the trusted accounts, both executables regular files. Refusals are
// "machine_installed_application_required" (not the installation, or an executable that is not a
// regular file) or "machine_storage_protection_required" (the installation is not protected, or
// one of its entries is missing or cannot be examined).
Result<InstalledApplication> check_installed_application(const std::filesystem::path& executable);

// The lighter check before a SAS broker or a desktop worker is started: the canonical path lies
// under the directory named by the `ProgramFiles` or `ProgramFiles(x86)` environment variable.
// No error of its own: each caller turns "no" into its own code.
bool sas_install_check(const std::filesystem::path& path);

}  // namespace zelvo::service
