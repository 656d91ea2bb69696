// The key storage provider through CNG (NCrypt). The provider keeps and protects the keys; this
// layer checks the arguments the stand-in checks, so both refuse the same calls, and otherwise
// answers with the provider's own status.
#include "platform/key_storage.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <ncrypt.h>

#include <utility>

#include "platform/refusals.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

// Owned by KeyStorageProvider through a unique_ptr, so moving the provider moves the handle, and
// releasing the handle is left to win32::UniqueNcrypt.
struct KeyProviderState {
  win32::UniqueNcrypt provider;
};

// The finalized flag decides what a handle may do: export_key and sign_hash need it set,
// finalize_key needs it clear, and delete_key removes a key from storage only when it is set.
struct KeyState {
  win32::UniqueNcrypt key;
  // Opened keys are finalised; a created one only once `finalize_key` succeeded.
  bool finalized = false;
};

// Defined here, where KeyProviderState and KeyState are complete types, because the unique_ptr
// deleter needs the full type to destroy the state.
KeyStorageProvider::KeyStorageProvider() noexcept = default;
KeyStorageProvider::KeyStorageProvider(std::unique_ptr<KeyProviderState> state)
    : state_(std::move(state)) {}
KeyStorageProvider::~KeyStorageProvider() = default;
KeyStorageProvider::KeyStorageProvider(KeyStorageProvider&&) noexcept = default;
KeyStorageProvider& KeyStorageProvider::operator=(KeyStorageProvider&&) noexcept = default;

KeyHandle::KeyHandle() noexcept = default;
KeyHandle::KeyHandle(std::unique_ptr<KeyState> state) : state_(std::move(state)) {}
KeyHandle::~KeyHandle() = default;
KeyHandle::KeyHandle(KeyHandle&&) noexcept = default;
KeyHandle& KeyHandle::operator=(KeyHandle&&) noexcept = default;
// Drops only the handle and its state; a key already persisted stays in storage until delete_key
// removes it.
void KeyHandle::reset() noexcept {
  state_.reset();
}

namespace {

// The provider's SECURITY_STATUS is passed through by value, so callers get the provider's own
// code unchanged.
KeyStatus status_of(SECURITY_STATUS status) {
  return static_cast<KeyStatus>(status);
}

// A property name, in the provider's spelling.
KeyResult<std::wstring> property_name(std::string_view property) {
  // A name that cannot be converted is refused as an invalid parameter before the provider is
  // called.
  auto wide = win32::to_wide(property);
  if (!wide) return std::unexpected(kNteInvalidParameter);
  return std::move(*wide);
}

// Dereferences the state without a check: every caller tests key.valid() first.
NCRYPT_HANDLE key_of(const KeyHandle& key) {
  return key.state()->key.get();
}

// The two-call convention of the provider: an empty output asks for the size.
PBYTE output_pointer(std::span<std::uint8_t> output) {
  // With an empty span the provider gets a null buffer of length 0 and reports only the size it
  // needs. get_property, export_key and sign_hash return that size, so a second call with a buffer
  // that large gets the bytes.
  return output.empty() ? nullptr : output.data();
}

}  // namespace

// Returns empty Bytes when the descriptor has no native self-relative form.
Bytes descriptor_property(const SecurityDescriptor& descriptor) {
  const auto native = win32::to_native(descriptor);
  if (!native) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(native->get());
  return Bytes(bytes, bytes + native->size);
}

std::optional<SecurityDescriptor> descriptor_from_property(ByteView bytes) {
  return win32::from_self_relative(bytes);
}

// Only flags 0 and the software provider are accepted; any other provider name is refused as
// unavailable without calling NCrypt.
KeyResult<KeyStorageProvider> open_storage_provider(std::string_view provider_name,
                                                    std::uint32_t flags) {
  if (flags != 0) return std::unexpected(kNteInvalidParameter);
  if (provider_name != kSoftwareKeyStorageProvider) return std::unexpected(kNteProviderUnavailable);
  const auto name = win32::to_wide(provider_name);
  if (!name) return std::unexpected(kNteInvalidParameter);
  auto state = std::make_unique<KeyProviderState>();
  NCRYPT_PROV_HANDLE raw = 0;
  const SECURITY_STATUS status = ::NCryptOpenStorageProvider(&raw, name->c_str(), flags);
  // The raw handle is stored before the status is checked, so a handle the call may have set is
  // still released on failure.
  state->provider.reset(raw);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  return KeyStorageProvider(std::move(state));
}

// Checks run in order: the provider handle, then key_open_refusal, then the name conversion. Only
// then is NCrypt called.
KeyResult<KeyHandle> open_key(const KeyStorageProvider& provider, std::string_view key_name,
                              std::uint32_t legacy_key_spec, std::uint32_t flags) {
  if (!provider.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = key_open_refusal(key_name, legacy_key_spec, flags))
    return std::unexpected(*refused);
  const auto name = win32::to_wide(key_name);
  if (!name) return std::unexpected(kNteInvalidParameter);
  auto state = std::make_unique<KeyState>();
  NCRYPT_KEY_HANDLE raw = 0;
  const SECURITY_STATUS status = ::NCryptOpenKey(provider.state()->provider.get(), &raw,
                                                 name->c_str(), legacy_key_spec, flags);
  state->key.reset(raw);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  // An opened key already exists in storage, so it counts as finalised.
  state->finalized = true;
  return KeyHandle(std::move(state));
}

// The new key is left unfinalised, so properties can still be set on it before finalize_key
// completes it.
KeyResult<KeyHandle> create_persisted_key(const KeyStorageProvider& provider,
                                          std::string_view algorithm, std::string_view key_name,
                                          std::uint32_t legacy_key_spec, std::uint32_t flags) {
  if (!provider.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = key_creation_refusal(algorithm, key_name, legacy_key_spec, flags))
    return std::unexpected(*refused);
  const auto name = win32::to_wide(key_name);
  const auto algorithm_name = win32::to_wide(algorithm);
  if (!name || !algorithm_name) return std::unexpected(kNteInvalidParameter);
  auto state = std::make_unique<KeyState>();
  NCRYPT_KEY_HANDLE raw = 0;
  const SECURITY_STATUS status =
      ::NCryptCreatePersistedKey(provider.state()->provider.get(), &raw, algorithm_name->c_str(),
                                 name->c_str(), legacy_key_spec, flags);
  state->key.reset(raw);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  return KeyHandle(std::move(state));
}

KeyStatusResult set_property(const KeyHandle& key, std::string_view property, ByteView value,
                             std::uint32_t flags) {
  // Same order as the other calls: an invalid handle is refused first, then set_property_refusal,
  // then the property name conversion.
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = set_property_refusal(property, value, flags))
    return std::unexpected(*refused);
  const auto name = property_name(property);
  if (!name) return std::unexpected(name.error());
  // The provider reads the value only; its parameter has no const.
  const SECURITY_STATUS status =
      ::NCryptSetProperty(key_of(key), name->c_str(), const_cast<PBYTE>(value.data()),
                          static_cast<DWORD>(value.size()), flags);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  return {};
}

// Returns the number of bytes the provider wrote or, for an empty output, the size it needs.
KeyResult<std::uint32_t> get_property(const KeyHandle& key, std::string_view property,
                                      std::span<std::uint8_t> output, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = get_property_refusal(property, flags)) return std::unexpected(*refused);
  const auto name = property_name(property);
  if (!name) return std::unexpected(name.error());
  DWORD size = 0;
  const SECURITY_STATUS status =
      ::NCryptGetProperty(key_of(key), name->c_str(), output_pointer(output),
                          static_cast<DWORD>(output.size()), &size, flags);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  return static_cast<std::uint32_t>(size);
}

// Only the silent flag may be passed. Finalising a second time is refused with a bad key state
// before the provider is called.
KeyStatusResult finalize_key(const KeyHandle& key, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  if (key.state()->finalized) return std::unexpected(kNteBadKeyState);
  const SECURITY_STATUS status = ::NCryptFinalizeKey(key_of(key), flags);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  // Set only after success, so a finalise that fails can be tried again.
  key.state()->finalized = true;
  return {};
}

KeyResult<std::uint32_t> export_key(const KeyHandle& key, std::string_view blob_type,
                                    std::span<std::uint8_t> output, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  // Only the public blob: private exports stay refused whatever the policy says.
  if (blob_type != kEccPublicBlob) return std::unexpected(kNteNotSupported);
  // A created key must be finalised first; opened keys already are.
  if (!key.state()->finalized) return std::unexpected(kNteBadKeyState);
  DWORD size = 0;
  // For a P-256 key the blob is the 8-byte BCRYPT_ECCKEY_BLOB header and then 32 bytes of X and 32
  // bytes of Y, 72 bytes in all, so a first call with an empty output returns 72.
  const SECURITY_STATUS status =
      ::NCryptExportKey(key_of(key), 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, output_pointer(output),
                        static_cast<DWORD>(output.size()), &size, flags);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  return static_cast<std::uint32_t>(size);
}

KeyResult<std::uint32_t> sign_hash(const KeyHandle& key, ByteView hash,
                                   std::span<std::uint8_t> output, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  if (!key.state()->finalized) return std::unexpected(kNteBadKeyState);
  // Accepts digests of 1 to 64 bytes: a 32-byte SHA-256 digest passes, while 0 or 65 bytes are
  // refused before the provider is called.
  if (hash.empty() || hash.size() > 64) return std::unexpected(kNteInvalidParameter);
  DWORD size = 0;
  // Null padding information, as for an ECC key; for P-256 the signature is 64 bytes, r followed
  // by s.
  const SECURITY_STATUS status = ::NCryptSignHash(
      key_of(key), nullptr, const_cast<PBYTE>(hash.data()), static_cast<DWORD>(hash.size()),
      output_pointer(output), static_cast<DWORD>(output.size()), &size, flags);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  return static_cast<std::uint32_t>(size);
}

// Takes the handle by value, so the caller's handle is consumed on every path, including the
// refusals and failures.
KeyStatusResult delete_key(KeyHandle key, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  KeyState& state = *key.state();
  if (!state.finalized) return {};  // nothing persisted: releasing the handle is all
  // If the delete fails, the handle is still owned by the state and is released when `key` goes
  // out of scope.
  const SECURITY_STATUS status = ::NCryptDeleteKey(state.key.get(), flags);
  if (status != ERROR_SUCCESS) return std::unexpected(status_of(status));
  // The call freed the handle itself.
  (void)state.key.release();
  // Releasing keeps the unique handle from freeing, a second time, the handle that NCryptDeleteKey
  // already freed.
  return {};
}

}  // namespace zelvo::platform
