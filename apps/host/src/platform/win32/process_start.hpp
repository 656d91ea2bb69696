// What the Win32 process starters share: environment blocks and command lines in the form
// `CreateProcessW` takes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::platform::win32 {

// A CREATE_UNICODE_ENVIRONMENT block: each "NAME=value" ended by a NUL, the block by one more.
// nullopt for an entry that is not UTF-8, is empty or holds a NUL.
std::optional<std::wstring> environment_block(std::span<const std::string> entries);

// One argument quoted for a command line so that `CommandLineToArgvW` gives it back unchanged:
// as it is when it holds no blank or quote and is not empty, otherwise in quotes with the
// backslashes before a quote (or before the closing quote) doubled and each quote escaped.
std::string quote_argument(std::string_view argument);

}  // namespace zelvo::platform::win32
