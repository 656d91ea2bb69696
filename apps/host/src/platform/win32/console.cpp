// The interactive console session through the terminal services calls. See platform/console.hpp.
#include "platform/console.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/win32/handle.hpp"
#include "platform/win32/token_state.hpp"

namespace zelvo::platform {

namespace {

// Memory the terminal services calls allocated.
struct WtsMemoryTraits {
  using value_type = void*;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type p) noexcept { ::WTSFreeMemory(p); }
};
using UniqueWtsMemory = win32::Scoped<WtsMemoryTraits>;

// The session information class WTSSessionInfoEx and its level-1 record (`WTSINFOEXW`), which
// this tool chain's headers do not declare; the layout is the system's.
constexpr WTS_INFO_CLASS kWtsSessionInfoEx = static_cast<WTS_INFO_CLASS>(25);

struct WtsInfoExLevel1 {
  ULONG session_id;
  WTS_CONNECTSTATE_CLASS session_state;
  LONG session_flags;
  WCHAR win_station_name[33];
  WCHAR user_name[21];
  WCHAR domain_name[18];
  LARGE_INTEGER logon_time;
  LARGE_INTEGER connect_time;
  LARGE_INTEGER disconnect_time;
  LARGE_INTEGER last_input_time;
  LARGE_INTEGER current_time;
  DWORD incoming_bytes;
  DWORD outgoing_bytes;
  DWORD incoming_frames;
  DWORD outgoing_frames;
  DWORD incoming_compressed_bytes;
  DWORD outgoing_compressed_bytes;
};
struct WtsInfoEx {
  DWORD level;
  union {
    WtsInfoExLevel1 level1;
  } data;
};
static_assert(sizeof(WtsInfoEx) == kSessionInfoExBytes);

}  // namespace

std::uint32_t active_console_session_id() {
  return ::WTSGetActiveConsoleSessionId();
}

std::optional<SessionInfoEx> query_session_info_ex(std::uint32_t session) {
  LPWSTR raw = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, kWtsSessionInfoEx, &raw,
                                     &bytes))
    return std::nullopt;
  const UniqueWtsMemory owned(raw);
  if (raw == nullptr) return std::nullopt;
  // Only the members the answer covers are read; the caller judges its size.
  SessionInfoEx info;
  info.bytes = bytes;
  WtsInfoEx answer{};
  std::memcpy(&answer, raw, std::min<std::size_t>(bytes, sizeof answer));
  if (bytes >= sizeof(DWORD)) info.level = answer.level;
  if (bytes >= offsetof(WtsInfoEx, data.level1.session_flags) + sizeof(LONG) && answer.level == 1) {
    info.session_id = answer.data.level1.session_id;
    info.session_flags = answer.data.level1.session_flags;
  }
  return info;
}

std::expected<Token, std::uint32_t> query_user_token(std::uint32_t session) {
  win32::UniqueHandle token;
  if (!::WTSQueryUserToken(session, token.put()))
    return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
  return win32::make_token(std::move(token));
}

}  // namespace zelvo::platform
