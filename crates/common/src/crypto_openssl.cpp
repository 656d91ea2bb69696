// SHA-256 and the system random generator over OpenSSL 3.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zelvo/common/codec.hpp"
#include "zelvo/common/crypto_library.hpp"

namespace zelvo {

// OpenSSL 3 initialises itself on first use, thread-safely.
void ensure_crypto_library() noexcept {}

std::string_view crypto_library_name() noexcept {
  return "openssl";
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    std::fputs("Error: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return digest;
}

void random_fill(std::span<std::uint8_t> out) {
  // Large requests are split: RAND_bytes takes an int.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 1u << 20);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("Error: the system random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace zelvo
