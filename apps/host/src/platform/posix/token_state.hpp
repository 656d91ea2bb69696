// The stand-in's token contents, shared by the token and process stand-ins.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/token.hpp"

namespace zelvo::platform {

struct Token::State {
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint32_t session_id = 0;
  std::uint32_t access = 0;
  bool primary = true;
  bool tcb_enabled = false;
  // This token is the calling process's own token (privilege changes apply to the process).
  bool process_token = false;
};

}  // namespace zelvo::platform
