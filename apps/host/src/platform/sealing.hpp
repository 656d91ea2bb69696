// Machine-scope sealing of data (DPAPI): any process running as LocalSystem on the same machine
// can unseal what another sealed; nothing can be unsealed on another machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelvo/common/bytes.hpp"

namespace zelvo::platform {

inline constexpr std::uint32_t kCryptProtectUiForbidden = 0x1;
inline constexpr std::uint32_t kCryptProtectLocalMachine = 0x4;

// `CryptProtectData(plaintext, description, no entropy, no prompt, flags)`: the sealed blob, or
// nullopt on failure. The description (UTF-8 here, UTF-16 for the system) travels unencrypted
// inside the blob.
std::optional<Bytes> protect_data(ByteView plaintext, std::string_view description,
                                  std::uint32_t flags);
// `CryptUnprotectData(blob, no description out, no entropy, no prompt, flags)`: the plaintext,
// or nullopt for a blob that is malformed, altered, or sealed on another machine.
std::optional<SecretBytes> unprotect_data(ByteView blob, std::uint32_t flags);

}  // namespace zelvo::platform
