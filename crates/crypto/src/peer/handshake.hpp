// The handshake form of a peer channel: the Noise XX handshake bound to a session context, with
// the channel's rules on top (handshake messages of 1 to 256 bytes, empty payloads), and its end,
// `finish_handshake`, which turns a finished handshake into the record layer's `SecureChannel`.
//
// The host is always the responder (`start_channel`); the controller, the initiator
// (`start_controller_channel`).
#pragma once

#include <optional>
#include <string>

#include "noise/handshake_state.hpp"
#include "peer/context.hpp"
#include "zelvo/common/clock.hpp"

namespace zelvo::peer {

class SecureChannel;

inline constexpr std::size_t kMaxHandshakeMessage = 256;
inline constexpr std::size_t kVerificationCodeLength = 16;

class HandshakeChannel {
 public:
  HandshakeChannel(noise::HandshakeState state, const SessionContext& context)
      : state_(std::move(state)), context_(context) {}

  noise::Role role() const noexcept { return state_.role(); }
  int message_index() const noexcept { return state_.message_index(); }
  bool finished() const noexcept { return state_.finished(); }
  const SessionContext& context() const noexcept { return context_; }
  // For tests: fixed ephemeral keys and random sources.
  noise::HandshakeState& noise_state() noexcept { return state_; }

  // Reads the next handshake message. Empty or over 256 bytes: "peer_limit_exceeded"; a payload
  // that is not empty: "peer_record_invalid"; any refusal of the Noise read:
  // "peer_authentication_failed". A failed read leaves the handshake as it was.
  Status read_handshake_message(ByteView message);
  // Writes the next handshake message with an empty payload. Any failure of the Noise write (out
  // of memory included): "peer_authentication_failed".
  Result<Bytes> write_handshake_message();

 private:
  friend Result<SecureChannel> finish_handshake(HandshakeChannel&& handshake, Clock& clock);
  noise::HandshakeState state_;
  SessionContext context_;
};

// The host's channel for a session: responder, bound to `context`. A refused context, or a
// handshake state that cannot be set up (out of memory), is "peer_authentication_failed". The
// private key copy is the caller's; the channel keeps its own inside the key pair and wipes it when
// dropped.
Result<HandshakeChannel> start_channel(ByteView local_static_private,
                                       const SessionContext& context);
Result<HandshakeChannel> start_channel(const noise::KeyPair& local_static,
                                       const SessionContext& context);
// The controller's side of the same channel (initiator).
Result<HandshakeChannel> start_controller_channel(const noise::KeyPair& local_static,
                                                  const SessionContext& context);

// The transport form of a finished handshake, with counters at zero, no partial messages and
// both confirmation flags clear. Not finished, or no remote static key:
// "peer_authentication_failed". `clock` dates partial messages.
Result<SecureChannel> finish_handshake(HandshakeChannel&& handshake, Clock& clock = real_clock());

// The 16-character code both sides derive from the handshake hash, for people to compare.
std::string verification_code(const noise::Hash& handshake_hash);

}  // namespace zelvo::peer
