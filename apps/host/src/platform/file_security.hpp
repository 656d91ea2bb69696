// Security of files and directories: the owner and DACL of a path, and directories created with a
// descriptor.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/security.hpp"

namespace zelvo::platform {

// `GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION |
// DACL_SECURITY_INFORMATION)`: the owner and the DACL of what the path names (links followed), or
// nullopt when they cannot be read. The group is not requested and is left empty.
std::optional<SecurityDescriptor> get_file_security(const std::filesystem::path& path);

// `CreateDirectoryW(path, SECURITY_ATTRIBUTES{24, descriptor, FALSE})`: false on any failure,
// "already exists" included, and for a descriptor the system cannot apply.
bool create_directory(const std::filesystem::path& path, const SecurityDescriptor& descriptor);

}  // namespace zelvo::platform
