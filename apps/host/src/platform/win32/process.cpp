#include "platform/process.hpp"

#include <windows.h>
// After windows.h, whose declarations it needs.
#include <shellapi.h>

#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

bool process_token_elevated() {
  win32::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
    return false;
  return elevation.TokenIsElevated != 0;
}

std::vector<std::string> process_command_line() {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return {};
  const win32::UniqueLocal owned(reinterpret_cast<HLOCAL>(argv));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    auto arg = win32::to_utf8(argv[i]);
    if (!arg) return {};  // an argument that is no text cannot be passed on
    args.push_back(std::move(*arg));
  }
  return args;
}

std::optional<std::filesystem::path> running_executable_path() {
  // Long paths may exceed MAX_PATH: grow the buffer until the name fits.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring path(size, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) {
      path.resize(n);
      std::filesystem::path result(std::move(path));
      if (!result.is_absolute()) return std::nullopt;
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace zelvo::platform
