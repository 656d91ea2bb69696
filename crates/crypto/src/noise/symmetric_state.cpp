/*
 * Keeps the Noise chaining key ck_, the handshake hash h_ and the handshake cipher state. create
 * seeds h_ and ck_ from the protocol name. mix_key and mix_hash fold key material and transcript
 * bytes into them, the two *_and_hash calls use h_ as associated data and then hash the
 * ciphertext, and split derives both transport ciphers from ck_. Each step writes new values only
 * after its derivation has succeeded.
 */
#include "noise/symmetric_state.hpp"

#include <algorithm>

namespace zelvo::noise {

Result<SymmetricState> SymmetricState::create(std::string_view protocol_name) {
  SymmetricState state;
  // A name of up to kHashLen bytes becomes h_ as it is, padded with the zeros h_ starts with; a
  // longer name is hashed instead.
  if (protocol_name.size() <= kHashLen) {
    std::copy(protocol_name.begin(), protocol_name.end(), state.h_.begin());
  } else {
    auto h = blake2s({as_bytes(protocol_name)});
    if (!h) return fail(h.error());
    state.h_ = *h;
  }
  state.ck_.assign(state.h_);
  return state;
}

Status SymmetricState::mix_key(ByteView input_key_material) {
  SecretArray<kHashLen> temp_k;
  SecretArray<kHashLen> next_ck;
  if (auto derived = hkdf(ck_.view(), input_key_material, next_ck, temp_k); !derived) {
    return derived;
  }
  ck_ = next_ck;
  cipher_.initialize_key(temp_k);
  return {};
}

Status SymmetricState::mix_hash(ByteView data) {
  auto h = blake2s({h_, data});
  if (!h) return fail(h.error());
  h_ = *h;
  return {};
}

Result<Bytes> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  // The cipher's nonce advances with a successful encryption: restore it if the hash then fails.
  const std::uint64_t nonce = cipher_.nonce();
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (!ciphertext) return ciphertext;
  if (auto mixed = mix_hash(*ciphertext); !mixed) {
    cipher_.set_nonce(nonce);
    return fail(mixed.error());
  }
  return ciphertext;
}

Result<SecretBytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  const std::uint64_t nonce = cipher_.nonce();
  // Both directions hash the ciphertext, not the plaintext, so the two sides' h_ stay equal.
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (!plaintext) return plaintext;
  if (auto mixed = mix_hash(ciphertext); !mixed) {
    cipher_.set_nonce(nonce);
    return fail(mixed.error());
  }
  return plaintext;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() const {
  SecretArray<kHashLen> k1;
  SecretArray<kHashLen> k2;
  if (auto derived = hkdf(ck_.view(), {}, k1, k2); !derived) return fail(derived.error());
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  return out;
}

}  // namespace zelvo::noise
