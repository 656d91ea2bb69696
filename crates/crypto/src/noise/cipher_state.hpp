// The Noise cipher state: a ChaCha20-Poly1305 key (or none) and a nonce counter. During the
// handshake the counter is implicit; transport records give their nonce explicitly.
#pragma once

#include <cstdint>
#include <optional>

#include "noise/primitives.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::noise {

class CipherState {
 public:
  CipherState() = default;

  void initialize_key(const SecretKey& key);
  bool has_key() const noexcept { return aead_.has_value(); }
  std::uint64_t nonce() const noexcept { return n_; }
  void set_nonce(std::uint64_t n) noexcept { n_ = n; }

  // Implicit nonce. Without a key the plaintext passes through unchanged. The counter advances
  // only after a successful operation and never reaches the reserved value 2^64 - 1
  // ("peer_limit_exceeded" once it would). A failed decryption is "peer_authentication_failed".
  Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
  Result<SecretBytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

  // Explicit nonce, for transport messages that may arrive out of order: the counter is not
  // used or changed. Nonce 2^64 - 1 is refused. `out` receives plaintext + 16 bytes, or
  // ciphertext - 16 bytes; it must be that large.
  Status encrypt_at(std::uint64_t nonce, ByteView ad, ByteView plaintext, std::uint8_t* out);
  Status decrypt_at(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::uint8_t* out);
  // The same with the plaintext's first `head_size` bytes going to `head` and the rest to `tail`.
  Status decrypt_at(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::size_t head_size,
                    std::uint8_t* head, std::uint8_t* tail);

 private:
  std::optional<Aead> aead_;
  std::uint64_t n_ = 0;
};

}  // namespace zelvo::noise
