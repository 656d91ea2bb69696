/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls, and builds long-form paths.
 * Each conversion first measures with a null output, then converts into a buffer of exactly that
 * size. It returns the Win32 error number if any step fails.
 */
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <climits>

namespace zelvo::platform::win32 {

std::expected<std::wstring, unsigned long> to_wide(std::string_view utf8) {
  // Empty input is answered directly, because the conversion call fails on a length of zero.
  if (utf8.empty()) return std::wstring{};
  // The conversion calls take an int length, so longer input is refused with
  // ERROR_INVALID_PARAMETER before any cast.
  if (utf8.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(ERROR_INVALID_PARAMETER);
  const int in = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return std::unexpected(::GetLastError());
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  // The second call must write exactly the measured count. Any other result is treated as a
  // failure.
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
    return std::unexpected(::GetLastError());
  return out;
}

std::expected<std::string, unsigned long> to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string{};
  if (utf16.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(ERROR_INVALID_PARAMETER);
  const int in = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return std::unexpected(::GetLastError());
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, out.data(), n, nullptr,
                            nullptr) != n)
    return std::unexpected(::GetLastError());
  return out;
}

std::wstring long_path(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  // Slashes become backslashes first, because the "\\?\" form passes the path to the file system
  // without converting them.
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  // Example: "C:/a" comes back as "C:\a". A 300-character "C:\..." becomes "\\?\C:\...", and
  // "\\srv\share\..." becomes "\\?\UNC\srv\share\...". A long relative path is returned
  // unprefixed.
  if (text.size() < MAX_PATH || text.starts_with(LR"(\\?\)")) return text;
  if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return LR"(\\?\)" + text;
  return text;
}

}  // namespace zelvo::platform::win32
