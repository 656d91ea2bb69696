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

#include "platform/posix/unique_fd.hpp"

namespace zelvo::platform::posix {

// The machine root, or nullopt when ZELVO_MACHINE_ROOT is unset or empty.
std::optional<std::filesystem::path> machine_root();
// `relative` under the machine root (nullopt as above).
std::optional<std::filesystem::path> machine_path(std::string_view relative);

// The folders under `system/` hold what only LocalSystem may change (the machine secret, keys,
// pipes, the service database): a folder anybody else could write would let them replace a
// LocalSystem-only pipe's socket with their own or delete the secret. Opens `relative` ("system",
// "system/pipes", ...) under the machine root one component at a time without following links.
// With `create`, a missing component is made by a root caller only, with `mode` for the last
// component and 0755 for those before it, set explicitly so the umask plays no part. Every
// component must be a directory owned by root that neither group nor others may write. Returns a
// descriptor of the last folder, or an invalid one (errno set: EPERM for a refused folder) when
// the machine root is unset or a component is missing, refused or cannot be made.
UniqueFd open_system_directory(std::string_view relative, mode_t mode, bool create = true);

std::string sid_for_uid(uid_t uid);
std::string sid_for_gid(gid_t gid);
// The uid a user SID stands for: "S-1-5-18" is 0, "S-1-22-1-<uid>" is <uid>.
std::optional<uid_t> uid_for_sid(std::string_view sid);

}  // namespace zelvo::platform::posix
