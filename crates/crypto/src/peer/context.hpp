// The session context that both sides bind into the handshake as its prologue: the session, the
// host device and the controller device, each as 16 bytes, and the channel kind.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::peer {

using Identifier = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kPrologueLabel{"zelvo-peer-noise-v1\0", 20};
inline constexpr std::size_t kPrologueSize = 69;
using Prologue = std::array<std::uint8_t, kPrologueSize>;

// The only kind: the session channel.
inline constexpr std::uint8_t kSessionChannel = 0;

struct SessionContext {
  Identifier session_id{};
  Identifier host_device{};
  Identifier controller_device{};
  std::uint8_t kind = kSessionChannel;
};

// A UUID in any of its text notations; "peer_context_invalid" otherwise.
Result<Identifier> decode_session_identifier(std::string_view text);
// A UUID in any notation, or 64 hex digits standing for the UUID of their first 32;
// "peer_context_invalid" otherwise.
Result<Identifier> decode_device_identifier(std::string_view text);

// The context of a grant: its session id, host device and controller device texts. The host
// device must be this host's own device (`own_device`); "peer_context_invalid" otherwise.
Result<SessionContext> make_session_context(std::string_view session_id,
                                            std::string_view host_device,
                                            std::string_view controller_device,
                                            std::string_view own_device);

// Refuses ("peer_authentication_failed") a context with an all-zero identifier or with the same
// device on both ends.
Status check_context(const SessionContext& context);

// label, session, host device, controller device, kind + 1.
Prologue make_prologue(const SessionContext& context);

}  // namespace zelvo::peer
