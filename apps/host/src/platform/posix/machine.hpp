// The simulated machine of the Linux stand-in: all machine state lives under the directory named
// by ZELVO_MACHINE_ROOT. Fixed points that tools and tests rely on:
//
//   ProgramData/                          the known folder ProgramData
//   Program Files/, Program Files (x86)/  the program files known folders
//   Windows/System32/                     the system directory
//   system/secret                         the machine sealing secret (0600 root)
//   system/keys/                          the key storage provider
//   system/registry/                      HKLM values
//   system/services/                      the service database and control sockets
//   system/pipes/NAME                     the named pipe \\.\pipe\NAME
//   system/console                        the active console session
//   system/network                        the server host name's address and trusted CA
//
// Identities: uid 0 is LocalSystem "S-1-5-18"; gid 0 as a group entry is Administrators
// "S-1-5-32-544"; other users and groups are "S-1-22-1-<uid>" and "S-1-22-2-<gid>"; the "other"
// class of a mode is Everyone "S-1-1-0".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform::posix {

// The machine root, or nullopt when ZELVO_MACHINE_ROOT is unset or empty.
std::optional<std::filesystem::path> machine_root();
// `relative` under the machine root (nullopt as above).
std::optional<std::filesystem::path> machine_path(std::string_view relative);

std::string sid_for_uid(uid_t uid);
std::string sid_for_gid(gid_t gid);
// The uid a user SID stands for: "S-1-5-18" is 0, "S-1-22-1-<uid>" is <uid>.
std::optional<uid_t> uid_for_sid(std::string_view sid);

}  // namespace zelvo::platform::posix
