// The key storage provider: persisted, non-exportable signing keys held by the system. The calls
// mirror NCrypt (`NCryptOpenStorageProvider`, `NCryptOpenKey`, `NCryptCreatePersistedKey`,
// `NCryptSetProperty`, `NCryptGetProperty`, `NCryptFinalizeKey`, `NCryptExportKey`,
// `NCryptSignHash`, `NCryptDeleteKey`, `NCryptFreeObject`) and answer with the provider's status
// codes, so that the unit above maps them to its own codes.
//
// The stand-in keeps one ECDSA P-256 key per name under `system/keys/` of the simulated machine:
// `<name>.key` (PKCS#8 PEM) and `<name>.props` (the persisted properties), both 0600 and owned by
// root. A key or property file that is not a regular file, not owned by root, or open to group or
// others is refused with `kNteBadData` (never replaced); a missing key is `kNteBadKeyset`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/security.hpp"
#include "zelvo/common/bytes.hpp"

namespace zelvo::platform {

// SECURITY_STATUS values the callers look at.
using KeyStatus = std::uint32_t;
inline constexpr KeyStatus kNteBadData = 0x80090005;
inline constexpr KeyStatus kNteBadKeyState = 0x8009000B;
inline constexpr KeyStatus kNteExists = 0x8009000F;
inline constexpr KeyStatus kNtePerm = 0x80090010;
inline constexpr KeyStatus kNteNotFound = 0x80090011;
inline constexpr KeyStatus kNteBadKeyset = 0x80090016;
inline constexpr KeyStatus kNteInvalidHandle = 0x80090026;
inline constexpr KeyStatus kNteInvalidParameter = 0x80090027;
inline constexpr KeyStatus kNteBufferTooSmall = 0x80090028;
inline constexpr KeyStatus kNteNotSupported = 0x80090029;
inline constexpr KeyStatus kNteInternalError = 0x8009002D;
inline constexpr KeyStatus kNteProviderUnavailable = 0x80090006;  // NTE_PROV_DLL_NOT_FOUND-like

template <class T>
using KeyResult = std::expected<T, KeyStatus>;
using KeyStatusResult = std::expected<void, KeyStatus>;

// Names and flags.
inline constexpr std::string_view kSoftwareKeyStorageProvider =
    "Microsoft Software Key Storage Provider";
inline constexpr std::string_view kEcdsaP256Algorithm = "ECDSA_P256";
inline constexpr std::string_view kExportPolicyProperty = "Export Policy";
inline constexpr std::string_view kKeyUsageProperty = "Key Usage";
inline constexpr std::string_view kSecurityDescrProperty = "Security Descr";
inline constexpr std::string_view kEccPublicBlob = "ECCPUBLICBLOB";

inline constexpr std::uint32_t kNcryptMachineKeyFlag = 0x20;
inline constexpr std::uint32_t kNcryptSilentFlag = 0x40;
inline constexpr std::uint32_t kNcryptPersistFlag = 0x80000000;
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;

inline constexpr std::uint32_t kAllowExportFlag = 0x1;
inline constexpr std::uint32_t kAllowPlaintextExportFlag = 0x2;
inline constexpr std::uint32_t kAllowSigningFlag = 0x2;

// ECCPUBLICBLOB header: magic (ECDSA P-256 public) and key length in bytes, little-endian words.
inline constexpr std::uint32_t kEcdsaPublicP256Magic = 0x31534345;

struct KeyProviderState;
struct KeyState;

// NCRYPT_PROV_HANDLE; released with `NCryptFreeObject` on destruction.
class KeyStorageProvider {
 public:
  KeyStorageProvider() noexcept;
  explicit KeyStorageProvider(std::unique_ptr<KeyProviderState> state);
  ~KeyStorageProvider();
  KeyStorageProvider(KeyStorageProvider&&) noexcept;
  KeyStorageProvider& operator=(KeyStorageProvider&&) noexcept;

  bool valid() const noexcept { return state_ != nullptr; }
  KeyProviderState* state() const noexcept { return state_.get(); }

 private:
  std::unique_ptr<KeyProviderState> state_;
};

// NCRYPT_KEY_HANDLE; released with `NCryptFreeObject` on destruction (private key material is
// wiped).
class KeyHandle {
 public:
  KeyHandle() noexcept;
  explicit KeyHandle(std::unique_ptr<KeyState> state);
  ~KeyHandle();
  KeyHandle(KeyHandle&&) noexcept;
  KeyHandle& operator=(KeyHandle&&) noexcept;

  bool valid() const noexcept { return state_ != nullptr; }
  KeyState* state() const noexcept { return state_.get(); }
  void reset() noexcept;

 private:
  std::unique_ptr<KeyState> state_;
};

// `NCryptOpenStorageProvider(name, flags)`.
KeyResult<KeyStorageProvider> open_storage_provider(std::string_view provider_name,
                                                    std::uint32_t flags);

// `NCryptOpenKey`: kNteBadKeyset when no key of that name exists.
KeyResult<KeyHandle> open_key(const KeyStorageProvider& provider, std::string_view key_name,
                              std::uint32_t legacy_key_spec, std::uint32_t flags);

// `NCryptCreatePersistedKey`: a key object that exists only in the handle until finalised.
KeyResult<KeyHandle> create_persisted_key(const KeyStorageProvider& provider,
                                          std::string_view algorithm, std::string_view key_name,
                                          std::uint32_t legacy_key_spec, std::uint32_t flags);

// `NCryptSetProperty`. Before finalising, properties are kept with the key object; afterwards
// they are written to storage (the persist flag is implied for a finalised key). For
// "Security Descr" the value is the descriptor in its property form (`descriptor_property`) and
// the flags' security-information bits choose the parts replaced.
KeyStatusResult set_property(const KeyHandle& key, std::string_view property, ByteView value,
                             std::uint32_t flags);

// `NCryptGetProperty`: with an empty `output` returns the size needed; otherwise copies the value
// and returns its size (kNteBufferTooSmall when it does not fit). For "Security Descr" the flags'
// security-information bits choose the parts returned.
KeyResult<std::uint32_t> get_property(const KeyHandle& key, std::string_view property,
                                      std::span<std::uint8_t> output, std::uint32_t flags);

// `NCryptFinalizeKey`: generates and persists the key; kNteExists when the name is taken.
KeyStatusResult finalize_key(const KeyHandle& key, std::uint32_t flags);

// `NCryptExportKey` without an export key: only "ECCPUBLICBLOB" (72 bytes for P-256). An empty
// `output` returns the size needed.
KeyResult<std::uint32_t> export_key(const KeyHandle& key, std::string_view blob_type,
                                    std::span<std::uint8_t> output, std::uint32_t flags);

// `NCryptSignHash` without padding information: ECDSA over the given hash, r‖s (64 bytes for
// P-256). An empty `output` returns the size needed.
KeyResult<std::uint32_t> sign_hash(const KeyHandle& key, ByteView hash,
                                   std::span<std::uint8_t> output, std::uint32_t flags);

// `NCryptDeleteKey`: removes the persisted key and frees the handle.
KeyStatusResult delete_key(KeyHandle key, std::uint32_t flags);

// The self-relative descriptor as the "Security Descr" property carries it, and
// `GetSecurityDescriptorOwner`/`Group`/`Dacl` on such bytes (nullopt when they do not form a
// descriptor).
Bytes descriptor_property(const SecurityDescriptor& descriptor);
std::optional<SecurityDescriptor> descriptor_from_property(ByteView bytes);

}  // namespace zelvo::platform
