// The machine identity: a persisted, non-exportable ECDSA P-256 key in the system's key storage
// provider, and the device proofs it signs for the server.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/key_storage.hpp"
#include "platform/security.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::json {
class Writer;
}

namespace zelvo::machine_identity {

inline constexpr std::string_view kKeyName = "Zelvo.MachineIdentity.v2";
// The descriptor the key is given at creation: owner and group Administrators, a protected DACL
// granting GENERIC_ALL to LocalSystem and Administrators.
inline constexpr std::string_view kKeySddl = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Challenge texts are 16 to 200 bytes and carry this prefix; device names are 1 to 80 bytes.
inline constexpr std::string_view kChallengePrefix = "zelvo:v2:device:";
inline constexpr std::size_t kMaxChallengeText = 200;
inline constexpr std::size_t kMaxDeviceName = 80;

// DER SubjectPublicKeyInfo of a P-256 key: a fixed prefix, then X and Y.
inline constexpr std::size_t kSpkiSize = 91;
using SubjectPublicKeyInfo = std::array<std::uint8_t, kSpkiSize>;

// The (provider, key) pair. Members are released in reverse order: the key first.
struct MachineIdentity {
  platform::KeyStorageProvider provider;
  platform::KeyHandle key;
};

enum class KeyCreation { open_only, create_if_missing };

// Opens the machine key, creating it only with `create_if_missing` (enrollment), then verifies
// that it cannot be exported and that its descriptor admits only SYSTEM, Administrators and
// TrustedInstaller. Errors: "machine_key_unavailable" for every provider, key and property failure;
// "machine_storage_protection_required" for a descriptor that is not locked down.
Result<MachineIdentity> open_machine_identity(KeyCreation creation);

// The descriptor rule of the key: a trusted owner, a DACL present (may be empty), and every ACE
// an access-denied ACE or an access-allowed ACE for a trusted SID. Inherit-only ACEs get no
// exemption and masks are not filtered. Failure: "machine_storage_protection_required".
Status verify_key_descriptor(const platform::SecurityDescriptor& descriptor);

struct DeviceProof {
  std::string challenge_id;  // exactly as received
  std::string public_key;    // Base64 of the 91-byte SubjectPublicKeyInfo
  std::string signature;     // Base64 of r‖s (64 bytes) over SHA-256 of the challenge text
  std::string device_name;   // exactly as passed
  friend bool operator==(const DeviceProof&, const DeviceProof&) = default;
};

// Checks the inputs (a UUID in one of its four text forms; a 16..200-byte text starting with
// "zelvo:v2:device:"; a 1..80-byte device name), then signs. Every failure:
// "machine_key_unavailable".
Result<DeviceProof> sign_device_challenge(const platform::KeyHandle& key,
                                          std::string_view challenge_id,
                                          std::string_view challenge_text,
                                          std::string_view device_name);

// The key's public half as DER SubjectPublicKeyInfo ("machine_key_unavailable" on failure).
Result<SubjectPublicKeyInfo> public_key_info(const platform::KeyHandle& key);

// The device identifier: lower-case hex SHA-256 of the DER SubjectPublicKeyInfo.
std::string device_identifier(ByteView subject_public_key_info);

// The proof as the request bodies carry it: an object with the members in ascending order
// (challengeId, deviceName, publicKey, signature), written as one value or as a whole document.
void write_device_proof(json::Writer& writer, const DeviceProof& proof);
std::string device_proof_json(const DeviceProof& proof);

}  // namespace zelvo::machine_identity
