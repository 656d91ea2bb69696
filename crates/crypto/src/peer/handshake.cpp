/*
 * Wraps a Noise handshake state with the channel's size and empty-payload rules and creates it
 * from a checked session context. The start functions check the context, build the state with its
 * prologue and pick the role. The caller then alternates write_handshake_message and
 * read_handshake_message until finished, and finish_handshake consumes the channel to produce a
 * SecureChannel. verification_code turns the handshake hash into a short text both people compare.
 */
#include "peer/handshake.hpp"

#include "peer/secure_channel.hpp"

namespace zelvo::peer {

Status HandshakeChannel::read_handshake_message(ByteView message) {
  if (message.empty() || message.size() > kMaxHandshakeMessage) {
    return fail(code::peer_limit_exceeded);
  }
  // The Noise state rolls itself back on its own refusals; a non-empty payload is refused here,
  // after the Noise read, so the state is restored from this copy.
  noise::HandshakeState checkpoint = state_;
  auto payload = state_.read_message(message);
  if (!payload) return fail(code::peer_authentication_failed);
  // The payload is known only after the Noise read has advanced the state, so restoring the copy
  // keeps a rejected message from consuming a handshake step.
  if (!payload->empty()) {
    state_ = std::move(checkpoint);
    return fail(code::peer_record_invalid);
  }
  return {};
}

Result<Bytes> HandshakeChannel::write_handshake_message() {
  auto message = state_.write_message({});
  if (!message) return fail(code::peer_authentication_failed);
  // XX messages with empty payloads are 32, 96 and 64 bytes: far below the limit.
  if (message->size() > kMaxHandshakeMessage) return fail(code::peer_limit_exceeded);
  return message;
}

namespace {

Result<HandshakeChannel> start(noise::Role role, const noise::KeyPair& local_static,
                               const SessionContext& context) {
  // A refused context never reaches Noise, so no prologue is built from an all-zero or
  // self-to-self context.
  if (auto checked = check_context(context); !checked) return fail(checked.error());
  auto state = noise::HandshakeState::create(role, local_static, make_prologue(context));
  if (!state) return fail(code::peer_authentication_failed);
  return HandshakeChannel(std::move(*state), context);
}

}  // namespace

Result<HandshakeChannel> start_channel(ByteView local_static_private,
                                       const SessionContext& context) {
  // The context is checked before the private key is turned into a key pair, so a refused context
  // fails with its own error and not a key error.
  if (auto checked = check_context(context); !checked) return fail(checked.error());
  auto key = noise::KeyPair::from_private(local_static_private);
  if (!key) return fail(code::peer_authentication_failed);
  return start(noise::Role::responder, *key, context);
}

Result<HandshakeChannel> start_channel(const noise::KeyPair& local_static,
                                       const SessionContext& context) {
  return start(noise::Role::responder, local_static, context);
}

Result<HandshakeChannel> start_controller_channel(const noise::KeyPair& local_static,
                                                  const SessionContext& context) {
  return start(noise::Role::initiator, local_static, context);
}

Result<SecureChannel> finish_handshake(HandshakeChannel&& handshake, Clock& clock) {
  // The handshake is moved from here. Any refusal by into_transport, such as on an unfinished
  // handshake, becomes an authentication failure.
  auto transport = std::move(handshake.state_).into_transport();
  if (!transport) return fail(code::peer_authentication_failed);
  return SecureChannel(std::move(*transport), clock);
}

std::string verification_code(const noise::Hash& handshake_hash) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // The first 80 bits, big-endian, in sixteen 5-bit groups from the most significant end.
  std::string out;
  out.reserve(kVerificationCodeLength);
  std::uint32_t bits = 0;
  int held = 0;
  // Ten bytes give exactly 80 bits, or sixteen 5-bit groups. For a first byte 0xFF, bits is 255,
  // held drops from 8 to 3, and (255 >> 3) & 31 = 31 picks the last alphabet character. The three
  // leftover bits join the next byte.
  for (std::size_t i = 0; i < 10; ++i) {
    // At most 12 bits are pending at once, so bits shifted out of the 32-bit accumulator are never
    // read.
    bits = (bits << 8) | handshake_hash[i];
    held += 8;
    while (held >= 5) {
      held -= 5;
      out.push_back(kAlphabet[(bits >> held) & 31]);
    }
  }
  return out;
}

}  // namespace zelvo::peer
