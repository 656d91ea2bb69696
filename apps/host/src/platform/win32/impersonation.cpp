#include "platform/impersonation.hpp"

#include <windows.h>

#include "platform/win32/handle.hpp"
#include "platform/win32/token_state.hpp"

namespace zelvo::platform {

// `impersonate_named_pipe_client` is in named_pipe.cpp, beside the pipe handle it needs.

bool impersonate_logged_on_user(const Token& token) {
  return ::ImpersonateLoggedOnUser(token.state().handle.get()) != FALSE;
}

bool revert_to_self() {
  return ::RevertToSelf() != FALSE;
}

ThreadIdentity current_thread_identity() {
  ThreadIdentity identity;
  win32::UniqueHandle handle;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, FALSE, handle.put())) {
    identity.impersonating = true;
  } else if (::GetLastError() != ERROR_NO_TOKEN) {
    // A thread token that cannot be opened still means the thread is impersonating: the empty
    // SID matches nobody.
    identity.impersonating = true;
    return identity;
  } else if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, handle.put())) {
    return identity;
  }
  const Token token = win32::make_token(std::move(handle));
  identity.user_sid = token_user_sid(token).value_or(std::string());
  identity.session_id = token_session_id(token).value_or(0);
  return identity;
}

}  // namespace zelvo::platform
