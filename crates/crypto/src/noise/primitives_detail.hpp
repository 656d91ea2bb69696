// What both crypto backends of the Noise primitives share: the nonce layout and the HMAC pads.
#pragma once

#include <cstdint>
#include <cstring>

#include "noise/primitives.hpp"

namespace zelvo::noise::detail {

// The 96-bit ChaCha20-Poly1305 nonce: 32 zero bits, then the 64-bit counter little-endian.
inline constexpr std::size_t kNonceLen = 12;
inline void nonce_bytes(std::uint64_t n, std::uint8_t out[kNonceLen]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// The inner and outer blocks of HMAC over BLAKE2s (block length 64), kept in wiped buffers.
inline void hmac_pads(ByteView key, SecretArray<kBlockLen>& ipad, SecretArray<kBlockLen>& opad) {
  std::memset(ipad.data(), 0x36, kBlockLen);
  std::memset(opad.data(), 0x5c, kBlockLen);
  for (std::size_t i = 0; i < key.size() && i < kBlockLen; ++i) {
    ipad.data()[i] ^= key[i];
    opad.data()[i] ^= key[i];
  }
}

}  // namespace zelvo::noise::detail
