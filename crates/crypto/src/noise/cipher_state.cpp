/*
 * Implements the Noise cipher state as an optional AEAD keyed once, plus a counter. The counter
 * serves as the implicit nonce for encrypt_with_ad and decrypt_with_ad, while the explicit-nonce
 * calls leave it untouched. Every failure reports peer_authentication_failed, except the exhausted
 * counter, which reports peer_limit_exceeded.
 */
#include "noise/cipher_state.hpp"

namespace zelvo::noise {

void CipherState::initialize_key(const SecretKey& key) {
  // emplace replaces any earlier key, and resetting n_ to 0 starts a fresh nonce sequence under
  // the new key.
  aead_.emplace(key);
  n_ = 0;
}

Result<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  if (!aead_) return Bytes(plaintext.begin(), plaintext.end());
  if (n_ == kMaxNonce) return fail(code::peer_limit_exceeded);
  Bytes out(plaintext.size() + kTagLen);
  if (!aead_->seal(n_, ad, plaintext, out.data())) return fail(code::peer_authentication_failed);
  // The counter moves only after seal succeeds, so a failed call leaves the same nonce for the
  // next attempt.
  ++n_;
  return out;
}

Result<SecretBytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!aead_) return SecretBytes(ciphertext);
  if (n_ == kMaxNonce) return fail(code::peer_limit_exceeded);
  // A ciphertext shorter than the 16-byte tag cannot be valid. Checking first also keeps the size
  // subtraction below from going negative.
  if (ciphertext.size() < kTagLen) return fail(code::peer_authentication_failed);
  SecretBytes out(ciphertext.size() - kTagLen);
  if (!aead_->open(n_, ad, ciphertext, out.data())) return fail(code::peer_authentication_failed);
  ++n_;
  return out;
}

Status CipherState::encrypt_at(std::uint64_t nonce, ByteView ad, ByteView plaintext,
                               std::uint8_t* out) {
  if (!aead_ || nonce == kMaxNonce || !aead_->seal(nonce, ad, plaintext, out)) {
    return fail(code::peer_authentication_failed);
  }
  return {};
}

Status CipherState::decrypt_at(std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                               std::uint8_t* out) {
  if (!aead_ || nonce == kMaxNonce || !aead_->open(nonce, ad, ciphertext, out)) {
    return fail(code::peer_authentication_failed);
  }
  return {};
}

Status CipherState::decrypt_at(std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                               std::size_t head_size, std::uint8_t* head, std::uint8_t* tail) {
  if (!aead_ || nonce == kMaxNonce ||
      !aead_->open_split(nonce, ad, ciphertext, head_size, head, tail)) {
    return fail(code::peer_authentication_failed);
  }
  return {};
}

}  // namespace zelvo::noise
