/*
 * Drives the Noise XX handshake for one side. write_message and read_message check whose turn it
 * is and copy the whole Progress. They then run the tokens for the current message index and
 * restore the copy on any failure, so the index advances only on success. Each token mixes public
 * keys or X25519 results into the SymmetricState, whose key then encrypts static keys and
 * payloads. After three messages into_transport splits that state into two cipher states ordered
 * by role.
 */
#include "noise/handshake_state.hpp"

#include <algorithm>

#include "zelvo/common/codec.hpp"

namespace zelvo::noise {

HandshakeState::HandshakeState(Role role, KeyPair local_static, SymmetricState symmetric)
    : role_(role), s_(std::move(local_static)), progress_{std::move(symmetric)} {}

Result<HandshakeState> HandshakeState::create(Role role, KeyPair local_static, ByteView prologue) {
  auto symmetric = SymmetricState::create(kProtocolName);
  if (!symmetric) return fail(symmetric.error());
  // The prologue is hashed before any message, so both sides must give the same prologue or the
  // first decryption fails.
  if (auto mixed = symmetric->mix_hash(prologue); !mixed) return fail(mixed.error());
  return HandshakeState(role, std::move(local_static), std::move(*symmetric));
}

bool HandshakeState::is_write_turn() const noexcept {
  if (finished()) return false;
  // The initiator writes messages 0 and 2, the responder message 1.
  const bool initiator_turn = progress_.index % 2 == 0;
  // For example, at index 1 initiator_turn is false, so the check is true only for the responder.
  return initiator_turn == (role_ == Role::initiator);
}

Result<KeyPair> HandshakeState::make_ephemeral() {
  // A fixed ephemeral takes priority over any random source, so test vectors come out
  // deterministic.
  if (fixed_ephemeral_) return KeyPair::from_private(fixed_ephemeral_->view());
  SecretKey private_key;
  if (random_) {
    random_(private_key.span());
  } else {
    random_fill(private_key.span());
  }
  return KeyPair::from_private(private_key.view());
}

Status HandshakeState::mix_agreement(const KeyPair& local, const PublicKey& remote) {
  auto shared = local.agree(remote);
  if (!shared) return fail(shared.error());
  return progress_.symmetric.mix_key(shared->view());
}

Status HandshakeState::write_tokens(Bytes& out, ByteView payload) {
  auto& p = progress_;
  auto append = [&out](ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  auto append_static = [&]() -> Status {
    auto encrypted = p.symmetric.encrypt_and_hash(s_.public_key());
    if (!encrypted) return fail(encrypted.error());
    append(*encrypted);
    return {};
  };
  auto append_ephemeral = [&]() -> Status {
    auto e = make_ephemeral();
    if (!e) return fail(e.error());
    // Kept in Progress so that this message's and later ee, es or se agreements reuse it, and so
    // that a rollback discards it.
    p.e = std::move(*e);
    append(p.e->public_key());
    return p.symmetric.mix_hash(p.e->public_key());
  };
  Status status;
  switch (p.index) {
    case 0:  // -> e
      status = append_ephemeral();
      break;
    case 1:  // <- e, ee, s, es
      status = append_ephemeral();
      // p.re holds the initiator's ephemeral, read from message 0.
      if (status) status = mix_agreement(*p.e, *p.re);
      if (status) status = append_static();
      // es from the responder's side pairs its static key with the initiator's ephemeral.
      // read_tokens mirrors this on the initiator with its ephemeral and the responder's static
      // key.
      if (status) status = mix_agreement(s_, *p.re);
      break;
    case 2:  // -> s, se
      status = append_static();
      // se pairs the initiator's static key with the responder's ephemeral. The responder's
      // read_tokens uses its ephemeral with the learnt rs.
      if (status) status = mix_agreement(s_, *p.re);
      break;
    default:
      return fail(code::peer_authentication_failed);
  }
  if (!status) return status;
  // The payload comes last. In message 0 no key has been mixed yet, so it is only hashed and
  // appended in clear.
  auto encrypted = p.symmetric.encrypt_and_hash(payload);
  if (!encrypted) return fail(encrypted.error());
  append(*encrypted);
  return {};
}

Result<SecretBytes> HandshakeState::read_tokens(ByteView message) {
  auto& p = progress_;
  auto take_ephemeral = [&]() -> Status {
    if (message.size() < kKeyLen) return fail(code::peer_authentication_failed);
    PublicKey re{};
    std::copy_n(message.begin(), kKeyLen, re.begin());
    p.re = re;
    // Consuming the key leaves `message` holding the rest, which the next token or the payload
    // decryption reads.
    message = message.subspan(kKeyLen);
    return p.symmetric.mix_hash(re);
  };
  auto take_static = [&]() -> Status {
    // The handshake cipher has a key whenever a static key is sent in XX.
    const std::size_t size = kKeyLen + kTagLen;
    if (message.size() < size) return fail(code::peer_authentication_failed);
    auto rs = p.symmetric.decrypt_and_hash(message.first(size));
    if (!rs) return fail(rs.error());
    PublicKey key{};
    std::copy_n(rs->data(), kKeyLen, key.begin());
    p.rs = key;
    message = message.subspan(size);
    return {};
  };
  Status status;
  switch (p.index) {
    case 0:  // -> e
      status = take_ephemeral();
      break;
    case 1:  // <- e, ee, s, es
      status = take_ephemeral();
      if (status) status = mix_agreement(*p.e, *p.re);
      if (status) status = take_static();
      if (status) status = mix_agreement(*p.e, *p.rs);
      break;
    case 2:  // -> s, se
      status = take_static();
      if (status) status = mix_agreement(*p.e, *p.rs);
      break;
    default:
      return fail(code::peer_authentication_failed);
  }
  if (!status) return fail(status.error());
  // Once a key exists, the remainder must at least hold the payload's tag. Without one (message
  // 0), any remaining length, zero included, is a clear payload.
  if (p.symmetric.has_key() && message.size() < kTagLen) {
    return fail(code::peer_authentication_failed);
  }
  return p.symmetric.decrypt_and_hash(message);
}

Result<Bytes> HandshakeState::write_message(ByteView payload) {
  if (!is_write_turn()) return fail(code::peer_authentication_failed);
  // The copy includes SymmetricState and the optional keys, so restoring it undoes every mix_hash,
  // mix_key and stored key of a failed attempt.
  Progress checkpoint = progress_;
  Bytes out;
  // This is exact for message 1: 32 ephemeral bytes, 48 encrypted static bytes and a 16-byte
  // payload tag come to 96 plus the payload.
  out.reserve(2 * kKeyLen + 2 * kTagLen + payload.size());
  // An output over the Noise size limit is rolled back like a failed write.
  if (auto status = write_tokens(out, payload); !status || out.size() > kMaxMessageLen) {
    progress_ = std::move(checkpoint);
    return fail(code::peer_authentication_failed);
  }
  ++progress_.index;
  return out;
}

Result<SecretBytes> HandshakeState::read_message(ByteView message) {
  // The length is checked before any work, so an over-long message is refused without touching the
  // state.
  if (finished() || is_write_turn() || message.size() > kMaxMessageLen) {
    return fail(code::peer_authentication_failed);
  }
  Progress checkpoint = progress_;
  auto payload = read_tokens(message);
  if (!payload) {
    progress_ = std::move(checkpoint);
    return fail(code::peer_authentication_failed);
  }
  ++progress_.index;
  return payload;
}

Result<Transport> HandshakeState::into_transport() && {
  if (!finished() || !progress_.rs) return fail(code::peer_authentication_failed);
  auto split = progress_.symmetric.split();
  if (!split) return fail(code::peer_authentication_failed);
  // split yields the initiator-to-responder state first. The selection below maps the two states
  // to send and receive for this side's role.
  auto& [initiator_to_responder, responder_to_initiator] = *split;
  const bool initiator = role_ == Role::initiator;
  Transport transport{
      role_, initiator ? std::move(initiator_to_responder) : std::move(responder_to_initiator),
      initiator ? std::move(responder_to_initiator) : std::move(initiator_to_responder),
      progress_.symmetric.handshake_hash(), *progress_.rs};
  return transport;
}

}  // namespace zelvo::noise
