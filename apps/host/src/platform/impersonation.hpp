// Impersonation: the calling thread takes on the identity of a named pipe's client or of a token
// until it reverts to its process's own identity.
//
// Linux stand-in: the impersonated identity (user and session) is recorded for the calling thread
// only; calls that act "as the caller" (the `SendSAS` stand-in) use it. Nothing else about the
// thread changes. A revert can be made to fail in tests (`posix/faults.hpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/named_pipe.hpp"
#include "platform/token.hpp"

namespace zelvo::platform {

// `ImpersonateNamedPipeClient(pipe)`: false when the pipe has no client or its identity cannot
// be read.
bool impersonate_named_pipe_client(const PipeHandle& pipe);

// `ImpersonateLoggedOnUser(token)`: needs TOKEN_QUERY and TOKEN_DUPLICATE on the token.
bool impersonate_logged_on_user(const Token& token);

// `RevertToSelf`. A false return leaves the thread under the impersonated identity: the caller
// must not go on.
bool revert_to_self();

// Who the calling thread acts as: the impersonated identity, or its process's own.
struct ThreadIdentity {
  std::string user_sid;
  std::uint32_t session_id = 0;
  bool impersonating = false;
};
// `OpenThreadToken(TOKEN_QUERY, OpenAsSelf=FALSE)` (falling back to the process token) with its
// user SID and session.
ThreadIdentity current_thread_identity();

}  // namespace zelvo::platform
