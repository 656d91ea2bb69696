// The Noise symmetric state: chaining key, handshake hash and the handshake's cipher state.
#pragma once

#include <string_view>
#include <utility>

#include "noise/cipher_state.hpp"

namespace zelvo::noise {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  const Hash& handshake_hash() const noexcept { return h_; }
  bool has_key() const noexcept { return cipher_.has_key(); }
  Result<Bytes> encrypt_and_hash(ByteView plaintext);
  Result<SecretBytes> decrypt_and_hash(ByteView ciphertext);
  // The two transport cipher states: the first for initiator to responder.
  std::pair<CipherState, CipherState> split() const;

 private:
  SecretArray<kHashLen> ck_;
  Hash h_{};
  CipherState cipher_;
};

}  // namespace zelvo::noise
