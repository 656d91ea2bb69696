// The Noise symmetric state: chaining key, handshake hash and the handshake's cipher state.
//
// Every operation that hashes can fail (the crypto library without memory for a context): it then
// returns "peer_authentication_failed" and leaves the state as it was.
#pragma once

#include <string_view>
#include <utility>

#include "noise/cipher_state.hpp"

namespace zelvo::noise {

class SymmetricState {
 public:
  static Result<SymmetricState> create(std::string_view protocol_name);

  Status mix_key(ByteView input_key_material);
  Status mix_hash(ByteView data);
  const Hash& handshake_hash() const noexcept { return h_; }
  bool has_key() const noexcept { return cipher_.has_key(); }
  Result<Bytes> encrypt_and_hash(ByteView plaintext);
  Result<SecretBytes> decrypt_and_hash(ByteView ciphertext);
  // The two transport cipher states: the first for initiator to responder.
  Result<std::pair<CipherState, CipherState>> split() const;

 private:
  SymmetricState() = default;

  SecretArray<kHashLen> ck_;
  Hash h_{};
  CipherState cipher_;
};

}  // namespace zelvo::noise
