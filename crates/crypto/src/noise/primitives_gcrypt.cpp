// The Noise primitives over libgcrypt: X25519 through gcry_ecc_mul_point, ChaCha20-Poly1305 as a
// cipher in Poly1305 mode, BLAKE2s-256 as a message digest.
#include <gcrypt.h>

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "noise/primitives_detail.hpp"
#include "zelvo/common/crypto_library.hpp"

namespace zelvo::noise {

// libgcrypt's X25519 works on raw key bytes, so the key object holds them, shared by the copies
// of a pair and wiped (SecretKey) when the last one goes.
struct X25519Key {
  std::atomic<unsigned> references{1};
  SecretKey private_key;
};

namespace {

constexpr std::string_view kFailed = code::peer_authentication_failed;

// The header's opaque context is libgcrypt's cipher handle, under another name.
gcry_cipher_hd_t cipher_handle(AeadContext* ctx) {
  return reinterpret_cast<gcry_cipher_hd_t>(ctx);
}

// A cipher handle keyed for one direction, or nullptr (out of memory, or no such cipher).
AeadContext* open_aead(const SecretKey& key) {
  ensure_crypto_library();
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
    return nullptr;
  }
  if (gcry_cipher_setkey(handle, key.data(), key.size()) != 0) {
    gcry_cipher_close(handle);
    return nullptr;
  }
  return reinterpret_cast<AeadContext*>(handle);
}

// Starts a message: the nonce (which also resets the authenticator) and the associated data.
bool start_message(gcry_cipher_hd_t handle, std::uint64_t nonce, ByteView ad) {
  std::uint8_t iv[detail::kNonceLen];
  detail::nonce_bytes(nonce, iv);
  return gcry_cipher_setiv(handle, iv, sizeof iv) == 0 &&
         (ad.empty() || gcry_cipher_authenticate(handle, ad.data(), ad.size()) == 0);
}

struct MdClose {
  void operator()(gcry_md_hd_t handle) const noexcept { gcry_md_close(handle); }
};
using MdHandle = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdClose>;

// A BLAKE2s-256 digest handle, or nullptr when libgcrypt has no memory for it.
MdHandle open_blake2s() {
  ensure_crypto_library();
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, GCRY_MD_BLAKE2S_256, 0) != 0) return nullptr;
  return MdHandle(handle);
}

// The digest so far into `out` (32 bytes); the handle is finished and must be reset to go on.
bool read_digest(gcry_md_hd_t handle, std::uint8_t* out) {
  const unsigned char* digest = gcry_md_read(handle, GCRY_MD_BLAKE2S_256);
  if (digest == nullptr) return false;
  std::memcpy(out, digest, kHashLen);
  return true;
}

bool all_zero(const SecretKey& key) {
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < key.size(); ++i) any |= key.data()[i];
  return any == 0;
}

}  // namespace

void X25519KeyRelease::operator()(X25519Key* key) const noexcept {
  if (key != nullptr && key->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete key;
}
void AeadContextFree::operator()(AeadContext* ctx) const noexcept {
  gcry_cipher_close(cipher_handle(ctx));  // wipes the key schedule
}

Result<KeyPair> KeyPair::from_private(ByteView private_key) {
  if (private_key.size() != kKeyLen) return fail(kFailed);
  ensure_crypto_library();
  KeyPair pair;
  pair.key_.reset(new (std::nothrow) X25519Key);
  if (!pair.key_) return fail(kFailed);
  pair.key_->private_key.assign(private_key);
  // No point given: the product with the curve's base point, that is the public key.
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pair.public_.data(), pair.key_->private_key.data(),
                         nullptr) != 0) {
    return fail(kFailed);
  }
  return pair;
}

KeyPair::KeyPair(const KeyPair& other) : public_(other.public_) {
  if (other.key_) {
    other.key_->references.fetch_add(1, std::memory_order_relaxed);
    key_.reset(other.key_.get());
  }
}

Result<SecretKey> KeyPair::private_key() const {
  if (!key_) return fail(kFailed);
  return key_->private_key;
}

Result<SecretKey> KeyPair::agree(const PublicKey& peer) const {
  if (!key_) return fail(kFailed);
  SecretKey shared;
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), key_->private_key.data(),
                         peer.data()) != 0) {
    return fail(kFailed);
  }
  // A low-order peer point gives all zeros: refused, as a contributory exchange requires.
  if (all_zero(shared)) return fail(kFailed);
  return shared;
}

Result<Hash> blake2s(std::initializer_list<ByteView> parts) {
  MdHandle md = open_blake2s();
  if (!md) return fail(kFailed);
  for (ByteView part : parts) gcry_md_write(md.get(), part.data(), part.size());
  Hash out{};
  if (!read_digest(md.get(), out.data())) return fail(kFailed);
  return out;
}

Result<SecretArray<kHashLen>> hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  SecretArray<kBlockLen> ipad;
  SecretArray<kBlockLen> opad;
  detail::hmac_pads(key, ipad, opad);
  MdHandle md = open_blake2s();  // closing it wipes its state
  if (!md) return fail(kFailed);
  SecretArray<kHashLen> inner;
  SecretArray<kHashLen> out;
  gcry_md_write(md.get(), ipad.data(), kBlockLen);
  for (ByteView part : parts) gcry_md_write(md.get(), part.data(), part.size());
  if (!read_digest(md.get(), inner.data())) return fail(kFailed);
  gcry_md_reset(md.get());
  gcry_md_write(md.get(), opad.data(), kBlockLen);
  gcry_md_write(md.get(), inner.data(), kHashLen);
  if (!read_digest(md.get(), out.data())) return fail(kFailed);
  return out;
}

bool Aead::seal(std::uint64_t nonce, ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (plaintext.size() > kMaxMessageLen) return false;
  if (!enc_) {
    enc_.reset(open_aead(key_));
    if (!enc_) return false;
  }
  gcry_cipher_hd_t handle = cipher_handle(enc_.get());
  if (!start_message(handle, nonce, ad)) return false;
  if (!plaintext.empty() &&
      gcry_cipher_encrypt(handle, out, plaintext.size(), plaintext.data(), plaintext.size()) != 0) {
    return false;
  }
  return gcry_cipher_gettag(handle, out + plaintext.size(), kTagLen) == 0;
}

bool Aead::open_split(std::uint64_t nonce, ByteView ad, ByteView ciphertext, std::size_t head_size,
                      std::uint8_t* head, std::uint8_t* tail) {
  if (ciphertext.size() < kTagLen || ciphertext.size() > kMaxMessageLen ||
      head_size > ciphertext.size() - kTagLen) {
    return false;
  }
  if (!dec_) {
    dec_.reset(open_aead(key_));
    if (!dec_) return false;
  }
  gcry_cipher_hd_t handle = cipher_handle(dec_.get());
  const std::size_t body = ciphertext.size() - kTagLen;
  const std::size_t rest = body - head_size;
  // The tag is copied first: the plaintext may be written over the ciphertext.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + body, kTagLen);
  if (!start_message(handle, nonce, ad)) return false;
  bool ok = true;
  if (head_size != 0) {
    ok = gcry_cipher_decrypt(handle, head, head_size, ciphertext.data(), head_size) == 0;
  }
  if (ok && rest != 0) {
    ok = gcry_cipher_decrypt(handle, tail, rest, ciphertext.data() + head_size, rest) == 0;
  }
  if (!ok || gcry_cipher_checktag(handle, tag, kTagLen) != 0) {
    // Leave no unauthenticated plaintext behind.
    wipe(head, head_size);
    wipe(tail, rest);
    return false;
  }
  return true;
}

}  // namespace zelvo::noise
