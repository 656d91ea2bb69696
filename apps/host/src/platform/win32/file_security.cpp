// File security on Windows: the owner and DACL as the system reports them, and directories
// created with their descriptor in one call, so they never exist with any other security.
#include "platform/file_security.hpp"

#include <aclapi.h>
#include <windows.h>

#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

std::optional<SecurityDescriptor> get_file_security(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::wstring name = win32::long_path(path);
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = ::GetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &raw);
  const win32::UniqueLocal owned(raw);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return win32::from_native(raw);
}

bool create_directory(const std::filesystem::path& path, const SecurityDescriptor& descriptor) {
  // Without an owner or a DACL the system would fill in defaults the caller never chose.
  if (path.empty() || !descriptor.owner || !descriptor.dacl) return false;
  const auto native = win32::to_native(descriptor);
  if (!native) return false;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), native->get(), FALSE};
  // A directory name must leave room for an 8.3 name below it: from MAX_PATH - 12 characters on,
  // only the long form is accepted.
  std::wstring name = win32::long_path(path);
  if (name.size() >= MAX_PATH - 12 && name.size() >= 3 && name[1] == L':' && name[2] == L'\\')
    name = LR"(\\?\)" + name;
  return ::CreateDirectoryW(name.c_str(), &attributes) != FALSE;
}

}  // namespace zelvo::platform
