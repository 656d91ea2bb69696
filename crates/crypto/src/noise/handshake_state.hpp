// The Noise handshake state for the XX pattern, in either role:
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// A message read or written out of turn, or one that fails to decrypt or agree, is refused and
// leaves the state exactly as it was (the state is checkpointed before each message). Only a
// finished handshake becomes a `Transport`.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "noise/cipher_state.hpp"
#include "noise/primitives.hpp"
#include "noise/symmetric_state.hpp"

namespace zelvo::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

enum class Role { initiator, responder };

// Fills its argument with random bytes; the default is the system random generator.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The two cipher states of a finished handshake, assigned to this side's directions, used with
// explicit nonces.
struct Transport {
  Role role;
  CipherState send;
  CipherState receive;
  Hash handshake_hash;
  PublicKey remote_static;
};

class HandshakeState {
 public:
  static constexpr int kMessages = 3;

  // Fails only when the protocol name or the prologue cannot be hashed (out of memory).
  static Result<HandshakeState> create(Role role, KeyPair local_static, ByteView prologue);

  // Test vectors fix the ephemeral key; otherwise it comes from the random source when the first
  // message of this side is written.
  void set_fixed_ephemeral(const SecretKey& private_key) { fixed_ephemeral_ = private_key; }
  void set_random_source(RandomSource random) { random_ = std::move(random); }

  Role role() const noexcept { return role_; }
  // Messages processed so far (0 to 3).
  int message_index() const noexcept { return progress_.index; }
  bool finished() const noexcept { return progress_.index == kMessages; }
  bool is_write_turn() const noexcept;
  const Hash& handshake_hash() const noexcept { return progress_.symmetric.handshake_hash(); }
  const std::optional<PublicKey>& remote_static() const noexcept { return progress_.rs; }

  // Writes the next message with `payload`. Out of turn or failing (a primitive without memory
  // included): "peer_authentication_failed".
  Result<Bytes> write_message(ByteView payload);
  // Reads the next message and returns its payload. Out of turn, too short, failed decryption or
  // key agreement: "peer_authentication_failed".
  Result<SecretBytes> read_message(ByteView message);

  // The transport of a finished handshake; "peer_authentication_failed" before that, or when the
  // keys cannot be derived.
  Result<Transport> into_transport() &&;

 private:
  HandshakeState(Role role, KeyPair local_static, SymmetricState symmetric);

  struct Progress {
    SymmetricState symmetric;
    std::optional<KeyPair> e;
    std::optional<PublicKey> re;
    std::optional<PublicKey> rs;
    int index = 0;
  };
  Status write_tokens(Bytes& out, ByteView payload);
  Result<SecretBytes> read_tokens(ByteView message);
  Status mix_agreement(const KeyPair& local, const PublicKey& remote);
  Result<KeyPair> make_ephemeral();

  Role role_;
  KeyPair s_;
  Progress progress_;
  std::optional<SecretKey> fixed_ephemeral_;
  RandomSource random_;
};

}  // namespace zelvo::noise
