// UTF-8 <-> UTF-16 at the Windows boundary, and nowhere else. Both directions refuse ill-formed
// input (unpaired surrogates, invalid UTF-8) instead of substituting, so a name never silently
// becomes another name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::platform::win32 {

// ERROR_NO_UNICODE_TRANSLATION (1113) on ill-formed input.
std::expected<std::wstring, unsigned long> to_wide(std::string_view utf8);
std::expected<std::string, unsigned long> to_utf8(std::wstring_view utf16);

// A path for the wide file calls: absolute paths longer than MAX_PATH get the "\\?\" prefix
// (and "\\?\UNC\" for shares) so that long paths are not cut or refused.
std::wstring long_path(const std::filesystem::path& path);

}  // namespace zelvo::platform::win32
