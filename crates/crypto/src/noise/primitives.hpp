// The cryptographic functions of "Noise_XX_25519_ChaChaPoly_BLAKE2s": X25519 key pairs and
// agreement, ChaCha20-Poly1305 with the Noise nonce layout, BLAKE2s-256, and HMAC and HKDF as the
// Noise framework defines them. The library under them is chosen at build time: OpenSSL 3
// (primitives_openssl.cpp) or libgcrypt (primitives_gcrypt.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::noise {

inline constexpr std::size_t kKeyLen = 32;    // DHLEN and cipher key length
inline constexpr std::size_t kHashLen = 32;   // HASHLEN of BLAKE2s
inline constexpr std::size_t kBlockLen = 64;  // BLOCKLEN of BLAKE2s
inline constexpr std::size_t kTagLen = 16;
// The largest Noise message; larger plaintexts are refused.
inline constexpr std::size_t kMaxMessageLen = 65535;
// Nonce 2^64 - 1 is reserved by the framework and never used.
inline constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};

using PublicKey = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;

// A fixed-size buffer for key material, wiped when dropped or overwritten.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(ByteView bytes) { assign(bytes); }
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(bytes_.data(), N); }

  void assign(ByteView bytes) {
    wipe(bytes_.data(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), bytes_.begin());
  }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  ByteView view() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey = SecretArray<kKeyLen>;

// The library's own objects, defined by the backend: an X25519 private key shared by the copies
// of a key pair (released with the last one, which wipes it), and one direction's AEAD context.
struct X25519Key;
struct AeadContext;
struct X25519KeyRelease {
  void operator()(X25519Key* key) const noexcept;
};
struct AeadContextFree {
  void operator()(AeadContext* ctx) const noexcept;
};

// An X25519 key pair. The private key lives inside the crypto library's key object, wiped when
// the last copy of the pair is dropped; copies share it.
class KeyPair {
 public:
  // From 32 private key bytes (clamped by X25519 itself). Refuses another length, and fails when
  // the library cannot hold the key (out of memory).
  static Result<KeyPair> from_private(ByteView private_key);
  // A fresh pair from the system random generator; fails as `from_private` does.
  static Result<KeyPair> try_generate();
  // The same for tools and tests, which have nothing to fall back on: a pair that cannot be made
  // ends the process. The service never calls it.
  static KeyPair generate();

  KeyPair(const KeyPair& other);
  KeyPair& operator=(const KeyPair& other);
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;
  ~KeyPair() = default;

  const PublicKey& public_key() const noexcept { return public_; }
  // The private key bytes as given (for storage).
  Result<SecretKey> private_key() const;
  // X25519 agreement with a peer's public key. Refuses a result of all zeros (a low-order point).
  Result<SecretKey> agree(const PublicKey& peer) const;

 private:
  KeyPair() = default;
  std::unique_ptr<X25519Key, X25519KeyRelease> key_;
  PublicKey public_{};
};

// The X25519 product of the base point with `private_key`.
Result<PublicKey> public_key_of(ByteView private_key);

// The hash functions fail with "peer_authentication_failed" only when the library cannot give them
// a context (out of memory, or no BLAKE2s at all): the handshake that needed them fails with its
// code and the service goes on.
//
// BLAKE2s-256 of the concatenation of `parts`.
Result<Hash> blake2s(std::initializer_list<ByteView> parts);
// HMAC-BLAKE2s with a key of at most 64 bytes.
Result<SecretArray<kHashLen>> hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);
// HKDF of the framework: two or three outputs of HASHLEN bytes. On failure the outputs are left
// as they were.
Status hkdf(ByteView chaining_key, ByteView input_key_material, SecretArray<kHashLen>& out1,
            SecretArray<kHashLen>& out2, SecretArray<kHashLen>* out3 = nullptr);

// ChaCha20-Poly1305 under one key, with the nonce as 32 zero bits followed by the 64-bit
// little-endian counter. The library's contexts are created once per key and reused per message.
class Aead {
 public:
  Aead() = default;
  explicit Aead(const SecretKey& key) : key_(key) {}
  Aead(const Aead& other) : key_(other.key_) {}
  Aead& operator=(const Aead& other) {
    if (this != &other) {
      key_ = other.key_;
      enc_.reset();
      dec_.reset();
    }
    return *this;
  }
  Aead(Aead&&) noexcept = default;
  Aead& operator=(Aead&&) noexcept = default;

  const SecretKey& key() const noexcept { return key_; }
  // Writes plaintext.size() + 16 bytes to `out`. False also when the library has no context for it.
  bool seal(std::uint64_t nonce, ByteView ad, ByteView plaintext, std::uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to `out`; false when the tag does not verify.
  bool open(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::uint8_t* out) {
    return open_split(nonce, ad, ciphertext, 0, nullptr, out);
  }
  // The same with the plaintext cut in two places: its first `head_size` bytes to `head`, the
  // rest to `tail` (so a record's header and data land in separate buffers without a copy).
  bool open_split(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::size_t head_size,
                  std::uint8_t* head, std::uint8_t* tail);

 private:
  SecretKey key_;
  std::unique_ptr<AeadContext, AeadContextFree> enc_;
  std::unique_ptr<AeadContext, AeadContextFree> dec_;
};

}  // namespace zelvo::noise
