/*
 * Opens the persisted ECDSA P-256 machine key through the platform key-storage wrappers, or
 * creates it during enrollment, and checks its export policy and security descriptor before
 * handing it out. open_machine_identity drives the flow: it opens the provider, then opens the
 * key, and falls back to create_key only when the key is absent and creation was requested. It
 * always finishes with verify_key, which reads back the descriptor and applies
 * verify_key_descriptor. The resulting key feeds public_key_info, which rebuilds the DER
 * SubjectPublicKeyInfo from the exported ECC blob. It also feeds sign_device_challenge, which
 * validates its inputs, signs SHA-256 of the challenge text and packs Base64 values into a
 * DeviceProof for the JSON writers.
 */
#include "machine_identity/machine_identity.hpp"

#include <algorithm>
#include <cstring>

#include "machine_store/protected_file.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::machine_identity {

namespace pf = zelvo::platform;

namespace {

// Fixed DER header placed in front of the 64 bytes of X and Y; 27 + 64 gives kSpkiSize of 91.
constexpr std::array<std::uint8_t, 27> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// Exported public blob: an 8-byte header (magic, then a key length of 32), then X and Y of 32
// bytes each.
constexpr std::size_t kEccPublicBlobSize = 72;
// Raw r‖s signature of two 32-byte halves.
constexpr std::size_t kSignatureSize = 64;
// Bounds on the descriptor size the provider reports; a size outside them is rejected before any
// buffer is allocated.
constexpr std::uint32_t kMinDescriptorSize = 20;
constexpr std::uint32_t kMaxDescriptorSize = 65536;

// Little-endian decode of four bytes, so p must point to at least 4 readable bytes; for example
// {2,0,0,0} yields 2.
std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Inverse of read_le32, used for 32-bit property values; le32(2) gives {2,0,0,0}.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Creation in its fixed order: properties before finalising, the descriptor after.
Result<pf::KeyHandle> create_key(const pf::KeyStorageProvider& provider) {
  // Created as a machine-wide key under kKeyName, and not usable until finalize_key below.
  auto key = pf::create_persisted_key(provider, pf::kEcdsaP256Algorithm, kKeyName, 0,
                                      pf::kNcryptMachineKeyFlag);
  if (!key) return fail(code::machine_key_unavailable);
  // Export policy 0 and signing-only usage are set before finalize_key; verify_key later reads the
  // export policy back and requires exactly 0.
  if (!pf::set_property(*key, pf::kExportPolicyProperty, le32(0), 0) ||
      !pf::set_property(*key, pf::kKeyUsageProperty, le32(pf::kAllowSigningFlag), 0) ||
      !pf::finalize_key(*key, pf::kNcryptSilentFlag))
    return fail(code::machine_key_unavailable);
  // The descriptor is set after finalising, with the persist flag, covering only owner and DACL
  // information.
  const auto descriptor = pf::parse_sddl(kKeySddl);
  if (!descriptor) return fail(code::machine_key_unavailable);
  // An empty serialised descriptor counts as a failure, the same as a failed set_property.
  const Bytes property = pf::descriptor_property(*descriptor);
  if (property.empty() || !pf::set_property(*key, pf::kSecurityDescrProperty, property,
                                            pf::kNcryptPersistFlag | pf::kOwnerSecurityInformation |
                                                pf::kDaclSecurityInformation))
    return fail(code::machine_key_unavailable);
  return std::move(*key);
}

Status verify_key(const pf::KeyHandle& key) {
  std::array<std::uint8_t, 4> policy{};
  // The policy must come back as exactly 4 bytes holding 0, so a short read or any set bit, such
  // as the allow-export flag, fails.
  const auto policy_size = pf::get_property(key, pf::kExportPolicyProperty, policy, 0);
  if (!policy_size || *policy_size != 4 || read_le32(policy.data()) != 0)
    return fail(code::machine_key_unavailable);

  constexpr std::uint32_t kParts = pf::kOwnerSecurityInformation | pf::kDaclSecurityInformation;
  // The first call passes an empty buffer and only asks for the size; a failed call becomes 0 and
  // therefore falls below the minimum.
  const auto size = pf::get_property(key, pf::kSecurityDescrProperty, {}, kParts).value_or(0);
  if (size < kMinDescriptorSize || size > kMaxDescriptorSize)
    return fail(code::machine_key_unavailable);
  Bytes bytes(size);
  const auto read = pf::get_property(key, pf::kSecurityDescrProperty, bytes, kParts);
  // The second read may return fewer bytes than first reported, and those are trimmed by resize; a
  // count above the buffer size is rejected.
  if (!read || *read > size) return fail(code::machine_key_unavailable);
  bytes.resize(*read);

  const auto descriptor = pf::descriptor_from_property(bytes);
  // Bytes that do not parse as a descriptor are reported as a protection failure rather than as an
  // unavailable key.
  if (!descriptor) return fail(code::machine_storage_protection_required);
  return verify_key_descriptor(*descriptor);
}

}  // namespace

// The owner is checked first, then every DACL entry. An empty DACL passes because the loop never
// runs, while an absent DACL fails. Any ACE type other than denied or allowed, such as an audit
// ACE, falls through to the failure below.
Status verify_key_descriptor(const pf::SecurityDescriptor& descriptor) {
  if (!descriptor.owner || !machine_store::is_trusted_sid(*descriptor.owner) || !descriptor.dacl)
    return fail(code::machine_storage_protection_required);
  for (const auto& ace : *descriptor.dacl) {
    // Deny entries only take access away, so they pass whatever their SID.
    if (ace.type == pf::kAccessDeniedAce) continue;
    if (ace.type == pf::kAccessAllowedAce && machine_store::is_trusted_sid(ace.sid)) continue;
    return fail(code::machine_storage_protection_required);
  }
  return {};
}

Result<MachineIdentity> open_machine_identity(KeyCreation creation) {
  MachineIdentity identity;
  // The provider is stored before the key is opened, and is declared first, so it outlives the
  // key.
  auto provider = pf::open_storage_provider(pf::kSoftwareKeyStorageProvider, 0);
  if (!provider) return fail(code::machine_key_unavailable);
  identity.provider = std::move(*provider);

  auto key = pf::open_key(identity.provider, kKeyName, 0,
                          pf::kNcryptMachineKeyFlag | pf::kNcryptSilentFlag);
  if (key) {
    identity.key = std::move(*key);
  } else {
    // Only these two errors mean the key is missing. Any other open error fails even under
    // create_if_missing, so an existing key that cannot be opened is never replaced.
    const bool missing = key.error() == pf::kNteBadKeyset || key.error() == pf::kNteNotFound;
    if (creation != KeyCreation::create_if_missing || !missing)
      return fail(code::machine_key_unavailable);
    auto created = create_key(identity.provider);
    // create_key's own error code is passed through unchanged.
    if (!created) return fail(created.error());
    identity.key = std::move(*created);
  }
  // Whether created or opened, the key must still be locked down. On failure the identity's
  // destructor releases the key, then the provider.
  if (auto ok = verify_key(identity.key); !ok) return fail(ok.error());
  return identity;
}

Result<SubjectPublicKeyInfo> public_key_info(const pf::KeyHandle& key) {
  // This uses the same size-query-then-fill pattern as verify_key, and the reported size must be
  // exactly 72.
  const auto size = pf::export_key(key, pf::kEccPublicBlob, {}, 0);
  if (!size || *size != kEccPublicBlobSize) return fail(code::machine_key_unavailable);
  std::array<std::uint8_t, kEccPublicBlobSize> blob{};
  const auto written = pf::export_key(key, pf::kEccPublicBlob, blob, 0);
  // The magic must be the P-256 public magic and the length field must be 32, which guarantees
  // that X and Y each fill 32 bytes.
  if (!written || *written != kEccPublicBlobSize ||
      read_le32(blob.data()) != pf::kEcdsaPublicP256Magic || read_le32(blob.data() + 4) != 32)
    return fail(code::machine_key_unavailable);
  SubjectPublicKeyInfo spki{};
  std::memcpy(spki.data(), kSpkiPrefix.data(), kSpkiPrefix.size());
  // Skips the 8-byte header and copies X then Y after the 27-byte prefix, filling all 91 bytes.
  std::memcpy(spki.data() + kSpkiPrefix.size(), blob.data() + 8, 64);
  return spki;
}

Result<DeviceProof> sign_device_challenge(const pf::KeyHandle& key, std::string_view challenge_id,
                                          std::string_view challenge_text,
                                          std::string_view device_name) {
  // The minimum length equals the prefix length, so the bare 16-byte prefix is accepted. The ID is
  // only checked by Uuid::parse and is stored as given, not normalised.
  if (!Uuid::parse(challenge_id) || challenge_text.size() < kChallengePrefix.size() ||
      challenge_text.size() > kMaxChallengeText || !challenge_text.starts_with(kChallengePrefix) ||
      device_name.empty() || device_name.size() > kMaxDeviceName)
    return fail(code::machine_key_unavailable);

  const auto spki = public_key_info(key);
  if (!spki) return fail(spki.error());
  // The SHA-256 digest of the text is what gets signed, which matches a verifier running ECDSA
  // with SHA-256 over the same text.
  const Sha256Digest digest = sha256(challenge_text);

  std::array<std::uint8_t, kSignatureSize> signature{};
  const auto signed_size = pf::sign_hash(key, digest, signature, pf::kNcryptSilentFlag);
  // The provider writes raw r‖s, and any size other than 64 bytes fails.
  if (!signed_size || *signed_size != kSignatureSize) return fail(code::machine_key_unavailable);

  DeviceProof proof;
  proof.challenge_id = std::string(challenge_id);
  proof.public_key = base64_encode(*spki);
  proof.signature = base64_encode(signature);
  proof.device_name = std::string(device_name);
  return proof;
}

std::string device_identifier(ByteView subject_public_key_info) {
  // The 32-byte digest becomes 64 lower-case hex characters; the input is not checked to be a
  // valid SPKI.
  return sha256_hex(subject_public_key_info);
}

void write_device_proof(json::Writer& writer, const DeviceProof& proof) {
  // Members are written in this fixed ascending order, so any change here alters the bytes the
  // request bodies carry.
  writer.begin_object()
      .key("challengeId")
      .string(proof.challenge_id)
      .key("deviceName")
      .string(proof.device_name)
      .key("publicKey")
      .string(proof.public_key)
      .key("signature")
      .string(proof.signature)
      .end_object();
}

std::string device_proof_json(const DeviceProof& proof) {
  std::string out;
  // The writer is bound to out, and out is returned only after the single top-level object has
  // been written.
  json::Writer writer(out);
  write_device_proof(writer, proof);
  return out;
}

}  // namespace zelvo::machine_identity
