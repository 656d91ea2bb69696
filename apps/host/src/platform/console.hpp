// The interactive console session.
//
// Linux stand-in: the simulated machine's file `system/console` describes the active console
// session as one JSON object, {"session":N,"user":"SID","locked":false}: "session" the session
// identifier (an unsigned 32-bit integer), "user" the SID text of the user logged on at the
// console, "locked" whether the console is locked. A missing or unreadable file, or one without a
// valid "session", means that no session is attached to the console.
#pragma once

#include <cstdint>

namespace zelvo::platform {

// What `WTSGetActiveConsoleSessionId` answers when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// `WTSGetActiveConsoleSessionId`.
std::uint32_t active_console_session_id();

}  // namespace zelvo::platform
