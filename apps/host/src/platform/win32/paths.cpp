// Path facilities on Windows: the final path of an opened handle, and the process environment.
#include "platform/paths.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share": the form every other path
// in the service has, so that comparisons see the same components. Long paths regain the prefix
// at the next file call.
std::wstring without_verbatim_prefix(std::wstring text) {
  if (text.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + text.substr(8);
  if (text.starts_with(LR"(\\?\)") && text.size() >= 7 && text[5] == L':') return text.substr(4);
  return text;
}

}  // namespace

std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  const win32::UniqueFile file(::CreateFileW(win32::long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                             nullptr));
  if (!file) return std::nullopt;
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size())
      return std::filesystem::path(without_verbatim_prefix(std::wstring(buffer.data(), n)));
    buffer.resize(static_cast<std::size_t>(n) + 1);  // n is the size needed, terminator included
  }
  return std::nullopt;
}

std::optional<std::string> environment_variable(std::string_view name) {
  const auto wide_name = win32::to_wide(name);
  if (!wide_name || wide_name->empty() || wide_name->find(L'\0') != std::wstring::npos)
    return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), buffer.data(),
                                              static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;  // ERROR_ENVVAR_NOT_FOUND
      return std::string();
    }
    if (n < buffer.size()) {
      auto utf8 = win32::to_utf8(std::wstring_view(buffer.data(), n));
      if (!utf8) return std::nullopt;
      return std::move(*utf8);
    }
    buffer.resize(n);  // n is the size needed, terminator included
  }
  return std::nullopt;
}

}  // namespace zelvo::platform
