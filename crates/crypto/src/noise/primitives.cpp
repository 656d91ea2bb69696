// The parts of the Noise primitives that do not depend on the crypto library.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "noise/primitives.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::noise {

Result<KeyPair> KeyPair::try_generate() {
  SecretKey private_key;
  // The random bytes go through from_private, so generated pairs fail in the same cases a stored
  // key would.
  random_fill(private_key.span());
  return from_private(private_key.view());
}

KeyPair KeyPair::generate() {
  auto pair = try_generate();
  if (!pair) {
    std::fputs("Error: no X25519 key pair could be made\n", stderr);
    // generate returns a bare KeyPair with no way to carry the error, so the process ends instead.
    std::abort();
  }
  return std::move(*pair);
}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  // Builds a temporary with the copy constructor and move-assigns it. The self check skips the
  // copy when the object is assigned to itself.
  if (this != &other) *this = KeyPair(other);
  return *this;
}

Result<PublicKey> public_key_of(ByteView private_key) {
  auto pair = KeyPair::from_private(private_key);
  if (!pair) return fail(pair.error());
  return pair->public_key();
}

Status hkdf(ByteView chaining_key, ByteView input_key_material, SecretArray<kHashLen>& out1,
            SecretArray<kHashLen>& out2, SecretArray<kHashLen>* out3) {
  // The framework's HKDF works as follows: temp_key = HMAC(ck, ikm), output1 = HMAC(temp_key,
  // 0x01), output2 = HMAC(temp_key, output1 || 0x02), output3 = HMAC(temp_key, output2 || 0x03).
  const auto temp_key = hmac_blake2s(chaining_key, {input_key_material});
  if (!temp_key) return fail(temp_key.error());
  static constexpr std::uint8_t one = 1, two = 2, three = 3;
  const auto first = hmac_blake2s(temp_key->view(), {ByteView(&one, 1)});
  if (!first) return fail(first.error());
  const auto second = hmac_blake2s(temp_key->view(), {first->view(), ByteView(&two, 1)});
  if (!second) return fail(second.error());
  std::optional<SecretArray<kHashLen>> third;
  if (out3 != nullptr) {
    auto made = hmac_blake2s(temp_key->view(), {second->view(), ByteView(&three, 1)});
    if (!made) return fail(made.error());
    third = *made;
  }
  // Outputs are written only after every HMAC has succeeded, which is what leaves them unchanged
  // on failure.
  out1 = *first;
  out2 = *second;
  if (out3 != nullptr) *out3 = *third;
  return {};
}

}  // namespace zelvo::noise
