// The cryptographic library behind SHA-256, the random generator and the Noise primitives is
// chosen when the project is built (OpenSSL 3, or libgcrypt where there is no OpenSSL).
#pragma once

#include <string_view>

namespace zelvo {

// Makes the library ready for use from any thread: safe to call from several threads at once and
// any number of times; every function of this project that uses the library calls it first.
void ensure_crypto_library() noexcept;

// "openssl" or "gcrypt", for benchmarks and diagnostics.
std::string_view crypto_library_name() noexcept;

}  // namespace zelvo
