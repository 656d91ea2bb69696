/*
 * Models a process token as a Token::State built from the process's effective uid and gid, whose
 * calls check the token's access mask before reading or changing that state. SeTcbPrivilege is the
 * only privilege known, and only root holds it. Enabling it on the process's own token also sets a
 * process-wide flag, which later open_process_token and set_token_session_id calls read. A
 * duplicate gets full access but is not the process token, so enabling the privilege there leaves
 * the flag alone.
 */
#include "platform/token.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/posix/machine.hpp"
#include "platform/posix/token_state.hpp"

namespace zelvo::platform {

namespace {

// SeTcbPrivilege's LUID on Windows.
constexpr Luid kTcbLuid{7, 0};

// The process token is shared by everything in the process: enabling a privilege in it is seen
// by every later call, as on Windows.
std::atomic<bool> g_process_tcb_enabled{false};

bool holds_tcb(uid_t uid) {
  return uid == 0;
}

}  // namespace

Token::Token(std::unique_ptr<State> state) : state_(std::move(state)) {}
Token::~Token() = default;
Token::Token(Token&&) noexcept = default;
Token& Token::operator=(Token&&) noexcept = default;

std::optional<Token> open_process_token(std::uint32_t access) {
  auto state = std::make_unique<Token::State>();
  state->uid = ::geteuid();
  state->gid = ::getegid();
  state->session_id = 0;  // services run in session 0
  state->access = access;
  state->primary = true;
  state->process_token = true;
  // A fresh process token starts enabled only when an earlier enable on a process token set the
  // flag and the uid is still root.
  state->tcb_enabled = g_process_tcb_enabled.load() && holds_tcb(state->uid);
  return Token(std::move(state));
}

std::optional<std::string> token_user_sid(const Token& token) {
  if ((token.state().access & kTokenQuery) == 0) return std::nullopt;
  return posix::sid_for_uid(token.state().uid);
}

std::optional<Luid> lookup_privilege_value(std::string_view name) {
  if (name == kSeTcbPrivilege) return kTcbLuid;
  return std::nullopt;
}

AdjustPrivilegeResult enable_privilege(Token& token, Luid privilege) {
  auto& s = token.state();
  // Results: failed when the adjust right is missing or the privilege is not TCB, and
  // not_all_assigned when the uid is not root.
  if ((s.access & kTokenAdjustPrivileges) == 0 || privilege != kTcbLuid)
    return AdjustPrivilegeResult::failed;
  if (!holds_tcb(s.uid)) return AdjustPrivilegeResult::not_all_assigned;
  s.tcb_enabled = true;
  if (s.process_token) g_process_tcb_enabled.store(true);
  return AdjustPrivilegeResult::enabled;
}

std::optional<Token> duplicate_primary_token(const Token& token) {
  if ((token.state().access & kTokenDuplicate) == 0) return std::nullopt;
  auto state = std::make_unique<Token::State>(token.state());
  state->access = kTokenAllAccess;
  state->primary = true;
  state->process_token = false;
  return Token(std::move(state));
}

bool set_token_session_id(Token& token, std::uint32_t session_id) {
  // The caller needs SeTcbPrivilege enabled in its own token.
  if (!g_process_tcb_enabled.load() || !holds_tcb(::geteuid())) return false;
  token.state().session_id = session_id;
  return true;
}

std::optional<std::uint32_t> token_session_id(const Token& token) {
  if ((token.state().access & kTokenQuery) == 0) return std::nullopt;
  return token.state().session_id;
}

}  // namespace zelvo::platform
