// The Noise primitives over OpenSSL 3.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "noise/primitives_detail.hpp"

namespace zelvo::noise {
namespace {

constexpr std::string_view kFailed = code::peer_authentication_failed;

// An algorithm fetched once and kept for the life of the process. A fetch that fails (out of
// memory, or a broken installation) gives nullptr and is tried again next time.
template <typename T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(T*)>
T* fetched_once(std::atomic<T*>& cache, const char* name) {
  // The kept pointer is read with acquire ordering, which pairs with the exchange below, so a
  // thread that sees the pointer also sees the finished algorithm object.
  if (T* kept = cache.load(std::memory_order_acquire)) return kept;
  T* fetched = Fetch(nullptr, name, nullptr);
  if (fetched == nullptr) return nullptr;
  T* expected = nullptr;
  // When two threads fetch at once, only one pointer wins the slot. The loser's
  // compare_exchange_strong loads the winner into expected, so both callers return the same object
  // and the extra fetch is freed.
  if (!cache.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    Free(fetched);  // another thread kept its own first
    return expected;
  }
  return fetched;
}

const EVP_MD* blake2s_md() {
  // A function-local static gives each algorithm one cache slot for the process, filled by the
  // first successful call and never freed.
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

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

// The header's opaque key and context objects are OpenSSL's own, under another name.
EVP_PKEY* pkey(X25519Key* key) {
  return reinterpret_cast<EVP_PKEY*>(key);
}
X25519Key* key_object(EVP_PKEY* key) {
  return reinterpret_cast<X25519Key*>(key);
}
EVP_CIPHER_CTX* cipher_ctx(AeadContext* ctx) {
  return reinterpret_cast<EVP_CIPHER_CTX*>(ctx);
}
AeadContext* new_aead_context() {
  return reinterpret_cast<AeadContext*>(EVP_CIPHER_CTX_new());
}

}  // namespace

// Each KeyPair copy holds its own OpenSSL reference, taken with EVP_PKEY_up_ref, so this drops one
// reference and OpenSSL frees the key with the last holder.
void X25519KeyRelease::operator()(X25519Key* key) const noexcept {
  EVP_PKEY_free(pkey(key));
}
void AeadContextFree::operator()(AeadContext* ctx) const noexcept {
  EVP_CIPHER_CTX_free(cipher_ctx(ctx));
}

Result<KeyPair> KeyPair::from_private(ByteView private_key) {
  if (private_key.size() != kKeyLen) return fail(code::peer_authentication_failed);
  KeyPair pair;
  // OpenSSL derives the public key itself from the raw private scalar. A null result is caught by
  // the check on pair.key_ below.
  pair.key_.reset(key_object(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                          private_key.data(), private_key.size())));
  // size goes in as the buffer's capacity and comes back as the length written. Any length other
  // than kKeyLen is refused, so a partly filled public key is never returned.
  std::size_t size = pair.public_.size();
  if (!pair.key_ ||
      EVP_PKEY_get_raw_public_key(pkey(pair.key_.get()), pair.public_.data(), &size) != 1 ||
      size != kKeyLen) {
    return fail(code::peer_authentication_failed);
  }
  return pair;
}

KeyPair::KeyPair(const KeyPair& other) : public_(other.public_) {
  // The copy shares the same OpenSSL key object. If the reference count cannot be raised, the copy
  // holds no key: it still reports the public key, but private_key and agree then fail.
  if (other.key_ && EVP_PKEY_up_ref(pkey(other.key_.get())) == 1) key_.reset(other.key_.get());
}

Result<SecretKey> KeyPair::private_key() const {
  SecretKey out;
  std::size_t size = out.size();
  // The raw private key is read back out of the OpenSSL object on each call, into a fresh
  // SecretKey that the caller owns.
  if (!key_ || EVP_PKEY_get_raw_private_key(pkey(key_.get()), out.data(), &size) != 1 ||
      size != kKeyLen) {
    return fail(code::peer_authentication_failed);
  }
  return out;
}

Result<SecretKey> KeyPair::agree(const PublicKey& peer) const {
  if (!key_) return fail(code::peer_authentication_failed);
  // The peer's raw bytes become a temporary public-key object, which PkeyFree frees on every
  // return path.
  std::unique_ptr<EVP_PKEY, PkeyFree> remote(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!remote) return fail(code::peer_authentication_failed);
  // The derive context is built from our own key. A null ctx takes the same failure return as a
  // failed derive step.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey(key_.get()), nullptr));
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

Result<Hash> blake2s(std::initializer_list<ByteView> parts) {
  Hash out{};
  const EVP_MD* md = blake2s_md();
  // A failed fetch leaves md null, so no context is made and the chain below fails before OpenSSL
  // is called with a null algorithm.
  MdCtx ctx(md != nullptr ? EVP_MD_CTX_new() : nullptr);
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  // ok short-circuits, so no digest call is made after the first failed step. The size check
  // refuses any digest length other than the Hash size.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size()) {
    return fail(kFailed);
  }
  return out;
}

Result<SecretArray<kHashLen>> hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  SecretArray<kBlockLen> ipad;
  SecretArray<kBlockLen> opad;
  // HMAC is built by hand as H(opad || H(ipad || parts)), with hmac_pads XORing the key into both
  // pads.
  detail::hmac_pads(key, ipad, opad);
  const EVP_MD* md = blake2s_md();
  MdCtx ctx(md != nullptr ? EVP_MD_CTX_new() : nullptr);
  SecretArray<kHashLen> inner;
  SecretArray<kHashLen> out;
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), ipad.data(), kBlockLen) == 1;
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  // Initialising the same context again with the same algorithm resets it. One context therefore
  // serves the inner hash and then the outer one, which hashes opad followed by the inner digest.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), &size) == 1 &&
       EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), opad.data(), kBlockLen) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner.data(), kHashLen) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1;
  if (!ok) return fail(kFailed);
  return out;
}

bool Aead::seal(std::uint64_t nonce, ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (plaintext.size() > kMaxMessageLen) return false;
  // The encryption context is created and keyed only once, on first use, and kept in enc_. Later
  // messages only set a new nonce.
  if (!enc_) {
    const EVP_CIPHER* cipher = chacha_cipher();
    if (cipher == nullptr) return false;
    enc_.reset(new_aead_context());
    if (!enc_ ||
        EVP_EncryptInit_ex2(cipher_ctx(enc_.get()), cipher, key_.data(), nullptr, nullptr) != 1) {
      // A context that failed to take the key is dropped, so the next call starts over instead of
      // using an unkeyed context.
      enc_.reset();
      return false;
    }
  }
  EVP_CIPHER_CTX* ctx = cipher_ctx(enc_.get());
  std::uint8_t iv[detail::kNonceLen];
  detail::nonce_bytes(nonce, iv);
  int len = 0;
  int tail = 0;
  // Passing only the IV keeps the cipher and key already set and starts a new message under this
  // nonce.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1) return false;
  // With a null output buffer, EVP_EncryptUpdate takes the bytes as associated data. Empty
  // associated data is skipped.
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, out, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  // out receives the ciphertext, as long as the plaintext, followed by kTagLen tag bytes at out +
  // plaintext.size(), so it must hold plaintext.size() + kTagLen bytes. The tag is read only after
  // the final call has completed the message.
  return EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plaintext.size()) == 1;
}

bool Aead::open_split(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::size_t head_size,
                      std::uint8_t* head, std::uint8_t* tail) {
  // These checks run before any decryption: the input must hold at least a tag and stay within
  // kMaxMessageLen, and head_size may not reach into the tag.
  if (ciphertext.size() < kTagLen || ciphertext.size() > kMaxMessageLen ||
      head_size > ciphertext.size() - kTagLen) {
    return false;
  }
  if (!dec_) {
    const EVP_CIPHER* cipher = chacha_cipher();
    if (cipher == nullptr) return false;
    dec_.reset(new_aead_context());
    if (!dec_ ||
        EVP_DecryptInit_ex2(cipher_ctx(dec_.get()), cipher, key_.data(), nullptr, nullptr) != 1) {
      dec_.reset();
      return false;
    }
  }
  EVP_CIPHER_CTX* ctx = cipher_ctx(dec_.get());
  const std::size_t body = ciphertext.size() - kTagLen;
  std::uint8_t iv[detail::kNonceLen];
  detail::nonce_bytes(nonce, iv);
  std::uint8_t tag[kTagLen];
  // The tag is copied out first because the plaintext may be written over the ciphertext.
  std::memcpy(tag, ciphertext.data() + body, kTagLen);
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1) return false;
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  // The body is split with no gap: its first head_size bytes decrypt into head and the remaining
  // rest bytes into tail. For a 100-byte body and head_size 22, head gets 22 bytes and tail gets
  // 78.
  const std::size_t rest = body - head_size;
  if (head_size != 0 &&
      EVP_DecryptUpdate(ctx, head, &len, ciphertext.data(), static_cast<int>(head_size)) != 1) {
    return false;
  }
  if (rest != 0 && EVP_DecryptUpdate(ctx, tail, &len, ciphertext.data() + head_size,
                                     static_cast<int>(rest)) != 1) {
    return false;
  }
  // The tag must be set before the final call, which is where OpenSSL compares it. A mismatch is
  // reported there, after the plaintext has already been written.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, tail + rest, &final_len) != 1) {
    // Leave no unauthenticated plaintext behind.
    wipe(head, head_size);
    wipe(tail, rest);
    return false;
  }
  return true;
}

}  // namespace zelvo::noise
