/*
 * Records, per thread, which identity the thread impersonates, and answers identity queries from
 * that record. Impersonating a pipe client goes from the pipe to the client's process id, then to
 * that process and its token, and passes the token to impersonate_logged_on_user. That function
 * stores the token's uid as a SID, together with its session. When nothing is stored,
 * current_thread_identity reports the effective uid.
 */
#include "platform/impersonation.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/posix/impersonation_faults.hpp"
#include "platform/posix/machine.hpp"
#include "platform/posix/token_state.hpp"
#include "platform/process_query.hpp"

namespace zelvo::platform {

namespace {

// The identity the calling thread impersonates, if any: one per thread, as a thread token is.
thread_local std::optional<ThreadIdentity> t_impersonated;

// Unlike the identity, this flag is shared by every thread, so one call to
// set_revert_to_self_fails affects reverts on all threads.
std::atomic<bool> g_revert_fails{false};

}  // namespace

namespace posix {
void set_revert_to_self_fails(bool fails) {
  g_revert_fails.store(fails);
}
}  // namespace posix

bool impersonate_named_pipe_client(const PipeHandle& pipe) {
  const auto pid = named_pipe_client_process_id(pipe);
  if (!pid) return false;
  const auto process = open_process(*pid, kProcessQueryLimitedInformation);
  if (!process) return false;
  const auto token = open_process_token(*process, kTokenQuery | kTokenDuplicate);
  if (!token) return false;
  return impersonate_logged_on_user(*token);
}

bool impersonate_logged_on_user(const Token& token) {
  const auto& state = token.state();
  // Both query and duplicate access are required. A token holding only one of them is refused, and
  // the thread's current identity stays as it was.
  if ((state.access & (kTokenQuery | kTokenDuplicate)) != (kTokenQuery | kTokenDuplicate))
    return false;
  t_impersonated = ThreadIdentity{posix::sid_for_uid(state.uid), state.session_id, true};
  return true;
}

bool revert_to_self() {
  if (g_revert_fails.load()) return false;
  t_impersonated.reset();
  return true;
}

ThreadIdentity current_thread_identity() {
  if (t_impersonated) return *t_impersonated;
  // The process's own token: services run in session 0.
  return ThreadIdentity{posix::sid_for_uid(::geteuid()), 0, false};
}

}  // namespace zelvo::platform
