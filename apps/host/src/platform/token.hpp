// Access tokens: the service's own process token, its privileges, a primary copy, and moving that
// copy into another session.
//
// Linux stand-in: a token is the identity of a process (its effective uid and gid), the session
// it belongs to and whether SeTcbPrivilege is enabled. Only LocalSystem (uid 0) holds
// SeTcbPrivilege; setting a token's session needs it enabled in the calling process's token, as
// on Windows. A process started with a token runs as the token's uid and sees the token's session
// (see process_control.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

// Token access rights.
inline constexpr std::uint32_t kTokenDuplicate = 0x0002;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;
inline constexpr std::uint32_t kTokenAllAccess = 0x000F01FF;

inline constexpr std::string_view kSeTcbPrivilege = "SeTcbPrivilege";

// A token handle; closed when destroyed.
class Token {
 public:
  struct State;
  explicit Token(std::unique_ptr<State> state);
  ~Token();
  Token(Token&&) noexcept;
  Token& operator=(Token&&) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  const State& state() const { return *state_; }
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// A locally unique privilege identifier.
struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};

enum class AdjustPrivilegeResult {
  enabled,           // the privilege is enabled
  not_all_assigned,  // the call succeeded but the token does not hold the privilege
  failed,            // the call failed
};

// `OpenProcessToken(GetCurrentProcess(), access)`.
std::optional<Token> open_process_token(std::uint32_t access);
// `GetTokenInformation(TokenUser)` + `ConvertSidToStringSidW`.
std::optional<std::string> token_user_sid(const Token& token);
// `LookupPrivilegeValueW(nullptr, name)`.
std::optional<Luid> lookup_privilege_value(std::string_view name);
// `AdjustTokenPrivileges` enabling one privilege, then `GetLastError` for ERROR_NOT_ALL_ASSIGNED.
AdjustPrivilegeResult enable_privilege(Token& token, Luid privilege);
// `DuplicateTokenEx(TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary)`.
std::optional<Token> duplicate_primary_token(const Token& token);
// `SetTokenInformation(TokenSessionId)`.
bool set_token_session_id(Token& token, std::uint32_t session_id);
// `GetTokenInformation(TokenSessionId)`.
std::optional<std::uint32_t> token_session_id(const Token& token);

}  // namespace zelvo::platform
