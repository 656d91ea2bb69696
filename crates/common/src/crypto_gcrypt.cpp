// SHA-256 over libgcrypt, and the operating system's random generator (BCryptGenRandom on
// Windows, getrandom on Linux) for everything random.
#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include "zelvo/common/codec.hpp"
#include "zelvo/common/crypto_library.hpp"

namespace zelvo {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::abort();
}

bool initialise() noexcept {
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    fatal("Error: the linked libgcrypt is older than the one this program was built with\n");
  }
  // Keys are wiped by this project's own buffers; libgcrypt's locked secure memory would need
  // privileges the service's helpers do not have and would only warn without them.
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return true;
}

}  // namespace

void ensure_crypto_library() noexcept {
  // A function-local static: the first caller initialises, concurrent callers wait for it.
  static const bool ready = initialise();
  (void)ready;
}

std::string_view crypto_library_name() noexcept {
  return "gcrypt";
}

Sha256Digest sha256(ByteView data) {
  ensure_crypto_library();
  Sha256Digest digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

void random_fill(std::span<std::uint8_t> out) {
  // Large requests are split: the system calls take a 32-bit length.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 1u << 20);
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      fatal("Error: the system random generator failed\n");
    }
    const std::size_t got = n;
#else
    const ssize_t got = getrandom(out.data(), n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("Error: the system random generator failed\n");
    }
#endif
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

}  // namespace zelvo
