// A token's contents on Windows: the token handle itself. Shared by every Win32 file that opens,
// queries or hands out tokens (process tokens, user tokens of sessions, tokens of other
// processes).
#pragma once

#include <memory>
#include <utility>

#include "platform/token.hpp"
#include "platform/win32/handle.hpp"

namespace zelvo::platform {

struct Token::State {
  win32::UniqueHandle handle;
};

namespace win32 {

// Takes ownership of an open token handle.
inline Token make_token(UniqueHandle handle) {
  auto state = std::make_unique<Token::State>();
  state->handle = std::move(handle);
  return Token(std::move(state));
}

}  // namespace win32

}  // namespace zelvo::platform
