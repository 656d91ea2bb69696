// The interactive console session.
//
// Linux stand-in: the simulated machine's file `system/console` (read through the checked
// `system/` folder) describes the active console
// session as one JSON object, {"session":N,"user":"SID","locked":false}: "session" the session
// identifier (an unsigned 32-bit integer), "user" the SID text of the user logged on at the
// console, "locked" whether the console is locked. A missing or unreadable file, or one without a
// valid "session", means that no session is attached to the console.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/token.hpp"
#include "platform/win32_error.hpp"

namespace zelvo::platform {

// What `WTSGetActiveConsoleSessionId` answers when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// `WTSGetActiveConsoleSessionId`.
std::uint32_t active_console_session_id();

// What `WTSQuerySessionInformationW` with class WTSSessionInfoEx answers: the size of the answer in
// bytes, the level of the WTSINFOEX union, and from its level-1 record the session identifier and
// the session flags (0 locked, 1 unlocked, -1 unknown).
struct SessionInfoEx {
  std::uint32_t bytes = 0;
  std::uint32_t level = 0;
  std::uint32_t session_id = 0;
  std::int32_t session_flags = -1;
};
// The size of a level-1 WTSINFOEX answer.
inline constexpr std::uint32_t kSessionInfoExBytes = 232;
inline constexpr std::int32_t kSessionFlagLocked = 0;
inline constexpr std::int32_t kSessionFlagUnlocked = 1;

// `WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSSessionInfoEx)`; nullopt when
// the call fails. Stand-in: the console file's "locked" member for the console's session (absent
// or not a boolean: flags -1); any other session fails.
std::optional<SessionInfoEx> query_session_info_ex(std::uint32_t session);

// `WTSQueryUserToken(session)`: a primary token of the user logged on in `session`. The caller
// needs SeTcbPrivilege, which LocalSystem holds (else ERROR_PRIVILEGE_NOT_HELD). A session that
// does not exist is ERROR_FILE_NOT_FOUND; one without a logged-on user ERROR_NO_TOKEN. Stand-in:
// only the console's session exists besides session 0 (the services'); its user is the console
// file's "user" SID, which must stand for a uid with an account on the machine. The token has that
// uid, the account's group and the session.
std::expected<Token, std::uint32_t> query_user_token(std::uint32_t session);

}  // namespace zelvo::platform
