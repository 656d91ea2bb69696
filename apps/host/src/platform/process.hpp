// Platform calls about the running process itself.
//
// Each function mirrors one Windows facility: the stand-in for Linux lives in posix/, the Windows
// implementation in win32/ under the same file names, and the build picks the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::platform {

// `OpenProcessToken(TOKEN_QUERY)` + `GetTokenInformation(TokenElevation)`: true when the token is
// elevated. Any failure of these calls counts as not elevated.
bool process_token_elevated();

// `CommandLineToArgvW(GetCommandLineW())`: the process's own arguments, its name first. Empty when
// they cannot be read. Stand-in: /proc/self/cmdline.
std::vector<std::string> process_command_line();

// `GetModuleFileNameW(nullptr)`: the full path of the running executable, or nullopt on failure.
std::optional<std::filesystem::path> running_executable_path();

}  // namespace zelvo::platform
