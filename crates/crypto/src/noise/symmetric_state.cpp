#include "noise/symmetric_state.hpp"

#include <algorithm>

namespace zelvo::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  if (protocol_name.size() <= kHashLen) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = blake2s({as_bytes(protocol_name)});
  }
  ck_.assign(h_);
}

void SymmetricState::mix_key(ByteView input_key_material) {
  SecretArray<kHashLen> temp_k;
  SecretArray<kHashLen> next_ck;
  hkdf(ck_.view(), input_key_material, next_ck, temp_k);
  ck_ = next_ck;
  cipher_.initialize_key(temp_k);
}

void SymmetricState::mix_hash(ByteView data) {
  h_ = blake2s({h_, data});
}

Result<Bytes> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (ciphertext) mix_hash(*ciphertext);
  return ciphertext;
}

Result<SecretBytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (plaintext) mix_hash(ciphertext);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  SecretArray<kHashLen> k1;
  SecretArray<kHashLen> k2;
  hkdf(ck_.view(), {}, k1, k2);
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  return out;
}

}  // namespace zelvo::noise
