// The controller's static X25519 key, kept in a file of its own: the private key as 64
// lower-case hex digits (a final newline is allowed when reading), mode 0600, owned by the user
// who runs the controller. It is made on first use and written atomically, so that two
// controllers starting at once end up with the same key.
//
// A file that is not a regular file, is reachable by group or others, or does not hold a usable
// key is refused with "machine_key_unavailable" and left as it is: it is never replaced.
#pragma once

#include <filesystem>
#include <string>

#include "noise/primitives.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::controller {

// Reads the key at `path`, making a new one when no file exists there.
Result<noise::KeyPair> load_or_create_key(const std::filesystem::path& path);
// Reads the key at `path`; a missing file is refused too.
Result<noise::KeyPair> load_key(const std::filesystem::path& path);

// {"publicKey":"<64 lower-case hex>"}: the entry a machine's peer trust takes for this controller.
std::string public_key_json(const noise::PublicKey& key);

// A device identifier that stays the same for one key: a version-4 UUID made from the first 16
// bytes of the SHA-256 of the public key, in lower-case hyphenated text.
std::string device_id_of(const noise::PublicKey& key);

}  // namespace zelvo::controller
