/*
 * Exercises the CNG key storage wrappers against the system provider: opening providers and keys,
 * then creating one machine ECDSA P-256 key and carrying it through properties, finalizing, a
 * persisted security descriptor, public export, signing and deletion. Each step after creation
 * relies on the key finalized earlier, so their order matters. The key name carries the process id
 * and tick count, so repeated or parallel runs do not meet. Where creation answers
 * NTE_NOT_SUPPORTED, the test is skipped rather than failed.
 */
#include "platform/key_storage.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace zelvo::platform {
namespace {

// Wine's software key storage provider opens but persists no key: NCryptCreatePersistedKey
// answers NTE_NOT_SUPPORTED there.
TEST(Win32KeyStorage, PersistedKey_NeedsCngKeyStorage_NotInWine) {
  auto provider = open_storage_provider(kSoftwareKeyStorageProvider, 0);
  ASSERT_TRUE(provider) << std::hex << provider.error();
  EXPECT_EQ(open_storage_provider("Other Provider", 0).error(), kNteProviderUnavailable);
  // A key name with a slash is expected to be refused with NTE_INVALID_PARAMETER.
  EXPECT_EQ(open_key(*provider, "a/b", 0, kNcryptMachineKeyFlag).error(), kNteInvalidParameter);

  // Process id plus tick count makes the name unique per run.
  const std::string name = "Zelvo.Test." + std::to_string(::GetCurrentProcessId()) + "." +
                           std::to_string(::GetTickCount64());
  auto key = create_persisted_key(*provider, kEcdsaP256Algorithm, name, 0, kNcryptMachineKeyFlag);
  if (!key && key.error() == kNteNotSupported)
    GTEST_SKIP() << "the key storage provider persists no key here (NTE_NOT_SUPPORTED)";
  ASSERT_TRUE(key) << std::hex << key.error();
  const auto missing =
      open_key(*provider, name + ".missing", 0, kNcryptMachineKeyFlag | kNcryptSilentFlag);
  ASSERT_FALSE(missing);
  // Either code is accepted for the absent key.
  EXPECT_TRUE(missing.error() == kNteBadKeyset || missing.error() == kNteNotFound)
      << std::hex << missing.error();
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  const std::uint8_t signing[4] = {kAllowSigningFlag, 0, 0, 0};
  // Export policy and usage can only be set before finalizing; the usage value is a little-endian
  // DWORD with the signing flag in its low byte.
  ASSERT_TRUE(set_property(*key, kExportPolicyProperty, zero, 0));
  ASSERT_TRUE(set_property(*key, kKeyUsageProperty, signing, 0));
  ASSERT_TRUE(finalize_key(*key, kNcryptSilentFlag));
  // A second finalize of the same key is expected to fail with NTE_BAD_KEY_STATE.
  EXPECT_EQ(finalize_key(*key, 0).error(), kNteBadKeyState);

  const auto descriptor = parse_sddl("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(descriptor);
  constexpr std::uint32_t kParts = kOwnerSecurityInformation | kDaclSecurityInformation;
  // The persist flag together with the owner and DACL parts stores the descriptor with the key.
  ASSERT_TRUE(set_property(*key, kSecurityDescrProperty, descriptor_property(*descriptor),
                           kNcryptPersistFlag | kParts));
  // An empty buffer asks only for the size, which then sizes the real read.
  const auto size = get_property(*key, kSecurityDescrProperty, {}, kParts);
  ASSERT_TRUE(size);
  Bytes bytes(*size);
  ASSERT_TRUE(get_property(*key, kSecurityDescrProperty, bytes, kParts));
  const auto read = descriptor_from_property(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->owner, descriptor->owner);

  std::uint8_t blob[72] = {};
  // 72 bytes is an 8-byte header (magic and key length) plus two 32-byte coordinates; the magic is
  // read little-endian from the first four bytes.
  ASSERT_EQ(export_key(*key, kEccPublicBlob, {}, 0), 72u);
  ASSERT_EQ(export_key(*key, kEccPublicBlob, blob, 0), 72u);
  EXPECT_EQ(blob[0] | blob[1] << 8 | blob[2] << 16 | static_cast<std::uint32_t>(blob[3]) << 24,
            kEcdsaPublicP256Magic);
  // With the export policy set to zero, the private blob is refused.
  EXPECT_EQ(export_key(*key, "ECCPRIVATEBLOB", blob, 0).error(), kNteNotSupported);
  std::uint8_t hash[32] = {1, 2, 3};
  std::uint8_t signature[64] = {};
  // A P-256 signature is two 32-byte halves, 64 bytes in all.
  EXPECT_EQ(sign_hash(*key, hash, signature, kNcryptSilentFlag), 64u);

  // A second key of the same name is refused; the first one opens and then goes.
  auto twin = create_persisted_key(*provider, kEcdsaP256Algorithm, name, 0, kNcryptMachineKeyFlag);
  // Creating the twin may succeed; the refusal with NTE_EXISTS comes at finalize.
  if (twin) {
    EXPECT_EQ(finalize_key(*twin, 0).error(), kNteExists);
  }
  auto opened = open_key(*provider, name, 0, kNcryptMachineKeyFlag);
  ASSERT_TRUE(opened);
  // Deleting consumes the opened handle, after which the name no longer opens.
  EXPECT_TRUE(delete_key(std::move(*opened), 0));
  EXPECT_FALSE(open_key(*provider, name, 0, kNcryptMachineKeyFlag));
}

}  // namespace
}  // namespace zelvo::platform
