#include "noise/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "zelvo/common/codec.hpp"

namespace zelvo::noise {
namespace {

constexpr std::string_view kFailed = code::peer_authentication_failed;

// An algorithm fetched once and kept for the life of the process. A fetch that fails (out of
// memory, or a broken installation) gives nullptr and is tried again next time.
template <typename T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(T*)>
T* fetched_once(std::atomic<T*>& cache, const char* name) {
  if (T* kept = cache.load(std::memory_order_acquire)) return kept;
  T* fetched = Fetch(nullptr, name, nullptr);
  if (fetched == nullptr) return nullptr;
  T* expected = nullptr;
  if (!cache.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    Free(fetched);  // another thread kept its own first
    return expected;
  }
  return fetched;
}

const EVP_MD* blake2s_md() {
  static std::atomic<EVP_MD*> md{nullptr};
  return fetched_once<EVP_MD, EVP_MD_fetch, EVP_MD_free>(md, "BLAKE2S-256");
}

const EVP_CIPHER* chacha_cipher() {
  static std::atomic<EVP_CIPHER*> cipher{nullptr};
  return fetched_once<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>(cipher, "ChaCha20-Poly1305");
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

void PkeyFree::operator()(evp_pkey_st* key) const noexcept {
  EVP_PKEY_free(key);
}
void CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);
}

Result<KeyPair> KeyPair::from_private(ByteView private_key) {
  if (private_key.size() != kKeyLen) return fail(code::peer_authentication_failed);
  KeyPair pair;
  pair.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                               private_key.size()));
  std::size_t size = pair.public_.size();
  if (!pair.key_ || EVP_PKEY_get_raw_public_key(pair.key_.get(), pair.public_.data(), &size) != 1 ||
      size != kKeyLen) {
    return fail(code::peer_authentication_failed);
  }
  return pair;
}

Result<KeyPair> KeyPair::try_generate() {
  SecretKey private_key;
  random_fill(private_key.span());
  return from_private(private_key.view());
}

KeyPair KeyPair::generate() {
  auto pair = try_generate();
  if (!pair) {
    std::fputs("Error: no X25519 key pair could be made\n", stderr);
    std::abort();
  }
  return std::move(*pair);
}

KeyPair::KeyPair(const KeyPair& other) : public_(other.public_) {
  if (other.key_ && EVP_PKEY_up_ref(other.key_.get()) == 1) key_.reset(other.key_.get());
}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  if (this != &other) *this = KeyPair(other);
  return *this;
}

Result<SecretKey> KeyPair::private_key() const {
  SecretKey out;
  std::size_t size = out.size();
  if (!key_ || EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &size) != 1 ||
      size != kKeyLen) {
    return fail(code::peer_authentication_failed);
  }
  return out;
}

Result<SecretKey> KeyPair::agree(const PublicKey& peer) const {
  if (!key_) return fail(code::peer_authentication_failed);
  std::unique_ptr<EVP_PKEY, PkeyFree> remote(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!remote) return fail(code::peer_authentication_failed);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  SecretKey shared;
  std::size_t size = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer point) in the derive step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), remote.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != kKeyLen) {
    return fail(code::peer_authentication_failed);
  }
  return shared;
}

Result<PublicKey> public_key_of(ByteView private_key) {
  auto pair = KeyPair::from_private(private_key);
  if (!pair) return fail(pair.error());
  return pair->public_key();
}

Result<Hash> blake2s(std::initializer_list<ByteView> parts) {
  Hash out{};
  const EVP_MD* md = blake2s_md();
  MdCtx ctx(md != nullptr ? EVP_MD_CTX_new() : nullptr);
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size()) {
    return fail(kFailed);
  }
  return out;
}

Result<SecretArray<kHashLen>> hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  // HMAC over BLAKE2s as the framework defines it (block length 64), written out so that the
  // inner and outer pads stay in wiped buffers.
  SecretArray<kBlockLen> ipad;
  SecretArray<kBlockLen> opad;
  std::memset(ipad.data(), 0x36, kBlockLen);
  std::memset(opad.data(), 0x5c, kBlockLen);
  for (std::size_t i = 0; i < key.size() && i < kBlockLen; ++i) {
    ipad.data()[i] ^= key[i];
    opad.data()[i] ^= key[i];
  }
  const EVP_MD* md = blake2s_md();
  MdCtx ctx(md != nullptr ? EVP_MD_CTX_new() : nullptr);
  SecretArray<kHashLen> inner;
  SecretArray<kHashLen> out;
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), ipad.data(), kBlockLen) == 1;
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), &size) == 1 &&
       EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), opad.data(), kBlockLen) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner.data(), kHashLen) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1;
  if (!ok) return fail(kFailed);
  return out;
}

Status hkdf(ByteView chaining_key, ByteView input_key_material, SecretArray<kHashLen>& out1,
            SecretArray<kHashLen>& out2, SecretArray<kHashLen>* out3) {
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
  out1 = *first;
  out2 = *second;
  if (out3 != nullptr) *out3 = *third;
  return {};
}

bool Aead::seal(std::uint64_t nonce, ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (plaintext.size() > kMaxMessageLen) return false;
  if (!enc_) {
    const EVP_CIPHER* cipher = chacha_cipher();
    if (cipher == nullptr) return false;
    enc_.reset(EVP_CIPHER_CTX_new());
    if (!enc_ || EVP_EncryptInit_ex2(enc_.get(), cipher, key_.data(), nullptr, nullptr) != 1) {
      enc_.reset();
      return false;
    }
  }
  std::uint8_t iv[12];
  nonce_bytes(nonce, iv);
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex2(enc_.get(), nullptr, nullptr, iv, nullptr) != 1) return false;
  if (!ad.empty() &&
      EVP_EncryptUpdate(enc_.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(enc_.get(), out, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  return EVP_EncryptFinal_ex(enc_.get(), out + plaintext.size(), &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plaintext.size()) ==
             1;
}

bool Aead::open_split(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::size_t head_size,
                      std::uint8_t* head, std::uint8_t* tail) {
  if (ciphertext.size() < kTagLen || ciphertext.size() > kMaxMessageLen ||
      head_size > ciphertext.size() - kTagLen) {
    return false;
  }
  if (!dec_) {
    const EVP_CIPHER* cipher = chacha_cipher();
    if (cipher == nullptr) return false;
    dec_.reset(EVP_CIPHER_CTX_new());
    if (!dec_ || EVP_DecryptInit_ex2(dec_.get(), cipher, key_.data(), nullptr, nullptr) != 1) {
      dec_.reset();
      return false;
    }
  }
  const std::size_t body = ciphertext.size() - kTagLen;
  std::uint8_t iv[12];
  nonce_bytes(nonce, iv);
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + body, kTagLen);
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptInit_ex2(dec_.get(), nullptr, nullptr, iv, nullptr) != 1) return false;
  if (!ad.empty() &&
      EVP_DecryptUpdate(dec_.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  const std::size_t rest = body - head_size;
  if (head_size != 0 && EVP_DecryptUpdate(dec_.get(), head, &len, ciphertext.data(),
                                          static_cast<int>(head_size)) != 1) {
    return false;
  }
  if (rest != 0 && EVP_DecryptUpdate(dec_.get(), tail, &len, ciphertext.data() + head_size,
                                     static_cast<int>(rest)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(dec_.get(), tail + rest, &final_len) != 1) {
    // Leave no unauthenticated plaintext behind.
    wipe(head, head_size);
    wipe(tail, rest);
    return false;
  }
  return true;
}

}  // namespace zelvo::noise
