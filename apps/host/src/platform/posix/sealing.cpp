// Linux stand-in of machine-scope sealing: AES-256-GCM under the machine secret, 32 random bytes
// kept in `system/secret` under the simulated machine root (mode 0600, owner root), created on
// first use. A blob sealed under another machine's secret fails its tag check.
//
// Blob layout (all of it covered by the tag, the ciphertext as data, the rest as associated
// data):
//   "ZSB1"                  magic and format version
//   u16 little-endian       length of the description
//   description             UTF-8, unencrypted, as a sealed blob's description is
//   12 bytes                nonce, fresh from the system random generator
//   ciphertext              as long as the plaintext
//   16 bytes                GCM tag
#include "platform/sealing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/posix/directory_sync.hpp"
#include "platform/posix/machine.hpp"
#include "platform/refusals.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::platform {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Z', 'S', 'B', '1'};
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the secret `system/secret` through its folder: a regular file, owned by root, no access
// for group or others, exactly 32 bytes. nullopt with errno ENOENT when it does not exist yet.
std::optional<SecretBytes> read_secret(int system_dir) {
  Fd file{::openat(system_dir, "secret", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kSecretSize)) {
    errno = EACCES;
    return std::nullopt;
  }
  SecretBytes secret(kSecretSize);
  std::size_t got = 0;
  while (got < kSecretSize) {
    const ssize_t n = ::read(file.fd, secret.data() + got, kSecretSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno = EIO;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return secret;
}

// Writes a fresh secret beside its final name and links it into place, so a reader never sees a
// partial secret and two first users agree on one secret. The folder is synced after the link so
// that a crash right after the first sealing cannot lose the secret the sealed files need.
bool create_secret(int system_dir) {
  const std::string temp = "secret." + Uuid::generate_v4().to_string() + ".tmp";
  bool ok = false;
  {
    Fd file{::openat(system_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600)};
    if (file.fd < 0) return false;
    SecretBytes secret(kSecretSize);
    random_fill(secret.span());
    ok = ::fchmod(file.fd, 0600) == 0 &&
         ::write(file.fd, secret.data(), kSecretSize) == static_cast<ssize_t>(kSecretSize) &&
         ::fsync(file.fd) == 0;
  }
  if (ok && ::linkat(system_dir, temp.c_str(), system_dir, "secret", 0) != 0 && errno != EEXIST)
    ok = false;
  ::unlinkat(system_dir, temp.c_str(), 0);
  return ok && posix::sync_directory(system_dir);
}

std::optional<SecretBytes> machine_secret() {
  const posix::UniqueFd dir = posix::open_system_directory("system", 0755);
  if (!dir.valid()) return std::nullopt;
  if (auto secret = read_secret(dir.get())) return secret;
  if (errno != ENOENT || !create_secret(dir.get())) return std::nullopt;
  return read_secret(dir.get());
}

}  // namespace

std::optional<Bytes> protect_data(ByteView plaintext, std::string_view description,
                                  std::uint32_t flags) {
  if (!valid_protect_arguments(plaintext, description, flags)) return std::nullopt;
  const auto secret = machine_secret();
  if (!secret) return std::nullopt;

  Bytes blob(kMagic.begin(), kMagic.end());
  blob.push_back(static_cast<std::uint8_t>(description.size() & 0xFF));
  blob.push_back(static_cast<std::uint8_t>(description.size() >> 8));
  blob.insert(blob.end(), description.begin(), description.end());
  const std::size_t header_size = blob.size();
  blob.resize(header_size + kNonceSize + plaintext.size() + kTagSize);
  std::uint8_t* nonce = blob.data() + header_size;
  std::uint8_t* ciphertext = nonce + kNonceSize;
  random_fill({nonce, kNonceSize});

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(header_size)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), ciphertext, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          ciphertext + plaintext.size()) != 1)
    return std::nullopt;
  return blob;
}

std::optional<SecretBytes> unprotect_data(ByteView blob, std::uint32_t /*flags*/) {
  if (!valid_unprotect_arguments(blob)) return std::nullopt;
  if (blob.size() < kMagic.size() + 2 || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
    return std::nullopt;
  const std::size_t description_size = blob[4] | (static_cast<std::size_t>(blob[5]) << 8);
  const std::size_t header_size = kMagic.size() + 2 + description_size;
  if (blob.size() < header_size + kNonceSize + kTagSize) return std::nullopt;
  const std::size_t text_size = blob.size() - header_size - kNonceSize - kTagSize;
  if (text_size > 0x7FFFFFFF) return std::nullopt;
  const auto secret = machine_secret();
  if (!secret) return std::nullopt;

  const std::uint8_t* nonce = blob.data() + header_size;
  const std::uint8_t* ciphertext = nonce + kNonceSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), ciphertext + text_size, kTagSize);

  SecretBytes plaintext(text_size);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<std::uint8_t, 16> final_block{};
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret->data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(header_size)) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, ciphertext,
                        static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), final_block.data(), &len) != 1)
    return std::nullopt;  // the SecretBytes wipes whatever was decrypted
  return plaintext;
}

}  // namespace zelvo::platform
