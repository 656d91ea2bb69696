/*
 * Implements the platform token functions on Windows over a Token whose State holds one owned
 * token handle. open_process_token and duplicate_primary_token wrap new handles with make_token,
 * and the query and change functions reach the handle through token.state(). Each failure of an
 * underlying call comes back as an empty optional, false, or AdjustPrivilegeResult::failed, and
 * the Win32 error number is not passed on.
 */
#include "platform/token.hpp"

#include <windows.h>
// After windows.h, whose declarations it needs.
#include <sddl.h>

#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/token_state.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// The variable-length part of `GetTokenInformation`: asks for the size first.
std::optional<std::vector<unsigned char>> token_information(HANDLE token,
                                                            TOKEN_INFORMATION_CLASS kind) {
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
  // reporting the size it needs. A success, any other error, or a reported size of zero all return
  // nullopt.
  DWORD size = 0;
  if (::GetTokenInformation(token, kind, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
    return std::nullopt;
  // The buffer is exactly the reported size, and the second call fills it. If the call still
  // fails, for example because the token changed in between, the result is nullopt.
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) return std::nullopt;
  return buffer;
}

}  // namespace

Token::Token(std::unique_ptr<State> state) : state_(std::move(state)) {}
Token::~Token() = default;
Token::Token(Token&&) noexcept = default;
Token& Token::operator=(Token&&) noexcept = default;

std::optional<Token> open_process_token(std::uint32_t access) {
  win32::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), access, token.put())) return std::nullopt;
  return win32::make_token(std::move(token));
}

std::optional<std::string> token_user_sid(const Token& token) {
  const auto info = token_information(token.state().handle.get(), TokenUser);
  if (!info) return std::nullopt;
  // `user` points into the buffer that `info` owns, so `info` must stay alive while the SID is
  // converted below.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info->data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  // `owned` takes the string that the conversion allocated, so the string is released on both
  // return paths below.
  const win32::UniqueLocal owned(text);
  auto utf8 = win32::to_utf8(text);
  if (!utf8) return std::nullopt;
  return std::move(*utf8);
}

std::optional<Luid> lookup_privilege_value(std::string_view name) {
  const auto wide = win32::to_wide(name);
  if (!wide) return std::nullopt;
  LUID luid{};
  if (!::LookupPrivilegeValueW(nullptr, wide->c_str(), &luid)) return std::nullopt;
  // The LUID's two halves are carried across unchanged, so enable_privilege can rebuild the same
  // LUID.
  return Luid{luid.LowPart, luid.HighPart};
}

AdjustPrivilegeResult enable_privilege(Token& token, Luid privilege) {
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid.LowPart = privilege.low;
  privileges.Privileges[0].Luid.HighPart = privilege.high;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // FALSE keeps all other privileges as they are, and no buffer is asked for the previous state.
  if (!::AdjustTokenPrivileges(token.state().handle.get(), FALSE, &privileges, 0, nullptr, nullptr))
    return AdjustPrivilegeResult::failed;
  // The call succeeds even when the token does not hold the privilege.
  return ::GetLastError() == ERROR_NOT_ALL_ASSIGNED ? AdjustPrivilegeResult::not_all_assigned
                                                    : AdjustPrivilegeResult::enabled;
}

// The copy is a separate primary token with its own handle, so set_token_session_id on it does not
// change the source token.
std::optional<Token> duplicate_primary_token(const Token& token) {
  win32::UniqueHandle copy;
  if (!::DuplicateTokenEx(token.state().handle.get(), TOKEN_ALL_ACCESS, nullptr,
                          SecurityImpersonation, TokenPrimary, copy.put()))
    return std::nullopt;
  return win32::make_token(std::move(copy));
}

bool set_token_session_id(Token& token, std::uint32_t session_id) {
  DWORD session = session_id;
  return ::SetTokenInformation(token.state().handle.get(), TokenSessionId, &session,
                               sizeof session) != FALSE;
}

std::optional<std::uint32_t> token_session_id(const Token& token) {
  DWORD session = 0;
  DWORD size = 0;
  // TokenSessionId is a fixed-size DWORD, so a single call is enough here. The size query used by
  // token_information does not apply.
  if (!::GetTokenInformation(token.state().handle.get(), TokenSessionId, &session, sizeof session,
                             &size))
    return std::nullopt;
  return static_cast<std::uint32_t>(session);
}

}  // namespace zelvo::platform
