/*
 * Exercises the key storage calls against a fresh simulated machine per test. One key is created,
 * finalised, checked on disk for type, mode and owner, read back through a reopened handle, signed
 * with and deleted. The other tests hold that finalising never overwrites a name, that a failed
 * folder sync fails creation and leaves the name free, and that key files loosened in mode, owner
 * or type are refused. The remaining tests cover the "Security Descr" property: it keeps only the
 * parts the flags select, and its byte form round-trips descriptors or refuses them.
 */
#include "platform/key_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "machine_store/test_machine.hpp"
#include "platform/posix/faults.hpp"

namespace zelvo::platform {
namespace {

constexpr std::string_view kName = "Test.Key";
// Owner and DACL bits together (0x1 | 0x4 = 5), leaving out the group bit.
constexpr std::uint32_t kOwnerDacl = kOwnerSecurityInformation | kDaclSecurityInformation;

// Whole file as raw bytes, so a key file can be compared exactly before and after a refused
// finalise.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// gtest builds a new fixture per test, so each test starts with an empty machine root and no key
// files.
class KeyStorage : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  KeyStorageProvider provider() {
    auto p = open_storage_provider(kSoftwareKeyStorageProvider, 0);
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  // Creates and finalises a machine key named kName, the precondition of most tests below.
  KeyHandle create(const KeyStorageProvider& p) {
    auto key = create_persisted_key(p, kEcdsaP256Algorithm, kName, 0, kNcryptMachineKeyFlag);
    EXPECT_TRUE(key);
    EXPECT_TRUE(finalize_key(*key, kNcryptSilentFlag));
    return std::move(*key);
  }
  std::filesystem::path key_file() const { return machine_.root() / "system/keys/Test.Key.key"; }
  std::filesystem::path props_file() const {
    return machine_.root() / "system/keys/Test.Key.props";
  }

  machine_store::testing::TestMachine machine_;
};

TEST_F(KeyStorage, CreatesPersistsAndReopensAKey) {
  const auto p = provider();
  EXPECT_EQ(open_key(p, kName, 0, kNcryptMachineKeyFlag).error(), kNteBadKeyset);

  auto key = create_persisted_key(p, kEcdsaP256Algorithm, kName, 0, kNcryptMachineKeyFlag);
  ASSERT_TRUE(key);
  const std::array<std::uint8_t, 4> one = {1, 0, 0, 0};
  ASSERT_TRUE(set_property(*key, kExportPolicyProperty, one, 0));
  // Nothing reaches storage before finalising, and an unfinalised key cannot be used.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  std::array<std::uint8_t, 64> sig{};
  // Signing needs a finalised key, so the handle is in the wrong state here, as it is again for a
  // second finalise.
  EXPECT_EQ(sign_hash(*key, std::array<std::uint8_t, 32>{}, sig, 0).error(), kNteBadKeyState);
  ASSERT_TRUE(finalize_key(*key, kNcryptSilentFlag));
  EXPECT_EQ(finalize_key(*key, 0).error(), kNteBadKeyState);

  // lstat is used so that a symbolic link would not pass as a regular file.
  for (const auto& file : {key_file(), props_file()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
  }

  std::array<std::uint8_t, 72> blob{};
  // An empty span asks for the size: 8 bytes of header (magic and length) plus 32-byte X and Y
  // coordinates gives 72.
  EXPECT_EQ(export_key(*key, kEccPublicBlob, {}, 0), 72u);
  ASSERT_EQ(export_key(*key, kEccPublicBlob, blob, 0), 72u);
  EXPECT_EQ(export_key(*key, "ECCPRIVATEBLOB", blob, 0).error(), kNteNotSupported);

  // A second handle reads only what was persisted, so equal blobs and policy prove both files were
  // written.
  auto reopened = open_key(p, kName, 0, kNcryptMachineKeyFlag | kNcryptSilentFlag);
  ASSERT_TRUE(reopened);
  std::array<std::uint8_t, 72> again{};
  ASSERT_EQ(export_key(*reopened, kEccPublicBlob, again, 0), 72u);
  EXPECT_EQ(blob, again);
  std::array<std::uint8_t, 4> policy{};
  ASSERT_EQ(get_property(*reopened, kExportPolicyProperty, policy, 0), 4u);
  EXPECT_EQ(policy, one);

  // The size query gives 64 (r and s of 32 bytes each), so 63 bytes is one short.
  EXPECT_EQ(sign_hash(*reopened, std::array<std::uint8_t, 32>{}, {}, 0), 64u);
  EXPECT_EQ(
      sign_hash(*reopened, std::array<std::uint8_t, 32>{}, std::span(sig).first(63), 0).error(),
      kNteBufferTooSmall);
  EXPECT_EQ(sign_hash(*reopened, std::array<std::uint8_t, 32>{}, sig, 0), 64u);

  // delete_key takes the handle by value, so it is moved in and freed.
  ASSERT_TRUE(delete_key(std::move(*reopened), 0));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_FALSE(std::filesystem::exists(props_file()));
}

// Creating the handle succeeds because nothing is stored yet; the clash shows only at finalise.
TEST_F(KeyStorage, NeverReplacesAnExistingKey) {
  const auto p = provider();
  create(p);
  const std::string before = read_file(key_file());
  auto second = create_persisted_key(p, kEcdsaP256Algorithm, kName, 0, kNcryptMachineKeyFlag);
  ASSERT_TRUE(second);
  EXPECT_EQ(finalize_key(*second, 0).error(), kNteExists);
  EXPECT_EQ(read_file(key_file()), before);
}

// A key reported as created survives a crash: its folder is synced with the key and its
// properties in it. A folder that cannot be synced fails the creation and leaves the name free.
TEST_F(KeyStorage, CreationSyncsTheKeysFolder) {
  // One record per directory sync: which folder, and whether each key file already existed at that
  // moment.
  struct Sync {
    std::filesystem::path folder;
    bool key_present;
    bool props_present;
  };
  // The hook lambda captures nothing, so everything it reads and writes is held in statics, reset
  // at the start of the test.
  static std::vector<Sync> syncs;
  static std::filesystem::path key_path;
  static std::filesystem::path props_path;
  static int inject = 0;
  syncs.clear();
  key_path = key_file();
  props_path = props_file();
  // The hook's return is used as an errno: 0 lets the sync succeed, EIO makes it fail.
  posix::set_directory_sync_hook([](const std::filesystem::path& folder) {
    syncs.push_back(
        {folder, std::filesystem::exists(key_path), std::filesystem::exists(props_path)});
    return inject;
  });
  // Removes the hook on every exit, including an early return from a failed ASSERT.
  struct Unhook {
    ~Unhook() { posix::set_directory_sync_hook(nullptr); }
  } unhook;

  const auto p = provider();
  // A failing sync must fail finalise and leave no key behind under the name.
  inject = EIO;
  auto failing = create_persisted_key(p, kEcdsaP256Algorithm, kName, 0, kNcryptMachineKeyFlag);
  ASSERT_TRUE(failing);
  EXPECT_EQ(finalize_key(*failing, 0).error(), kNteInternalError);
  EXPECT_EQ(open_key(p, kName, 0, kNcryptMachineKeyFlag).error(), kNteBadKeyset);

  inject = 0;
  // Cleared so that the last record belongs to the successful creation.
  syncs.clear();
  create(p);
  ASSERT_FALSE(syncs.empty());
  // Both sides are made canonical because the root may be reached by a different spelling of the
  // same folder.
  EXPECT_EQ(std::filesystem::canonical(syncs.back().folder),
            std::filesystem::canonical(key_file().parent_path()));
  EXPECT_TRUE(syncs.back().key_present);
  EXPECT_TRUE(syncs.back().props_present);
  EXPECT_TRUE(open_key(p, kName, 0, kNcryptMachineKeyFlag));
}

TEST_F(KeyStorage, RefusesKeyFilesThatAreNotLockedDown) {
  const auto p = provider();
  create(p);
  struct Case {
    const char* what;
    void (*spoil)(const std::filesystem::path&);
  };
  // Each case spoils one file: group or other permission bits, an owner of uid 1000, or the name
  // turned into a link to the real file so that contents stay valid.
  const Case cases[] = {
      {"readable by others", [](const std::filesystem::path& f) { ::chmod(f.c_str(), 0604); }},
      {"readable by group", [](const std::filesystem::path& f) { ::chmod(f.c_str(), 0640); }},
      {"foreign owner", [](const std::filesystem::path& f) { (void)::chown(f.c_str(), 1000, 0); }},
      {"symbolic link",
       [](const std::filesystem::path& f) {
         std::filesystem::rename(f, f.string() + ".real");
         std::filesystem::create_symlink(f.string() + ".real", f);
       }},
  };
  for (const auto& c : cases) {
    for (const auto& file : {key_file(), props_file()}) {
      SCOPED_TRACE(std::string(c.what) + " " + file.filename().string());
      // A copy is taken first so that the untouched file can be put back before the next case.
      const auto saved = file.string() + ".saved";
      std::filesystem::copy_file(file, saved);
      c.spoil(file);
      EXPECT_EQ(open_key(p, kName, 0, kNcryptMachineKeyFlag).error(), kNteBadData);
      // Removes the spoiled file or link, then the renamed original if the link case made one,
      // then restores the copy.
      std::filesystem::remove(file);
      std::filesystem::remove(file.string() + ".real");
      std::filesystem::rename(saved, file);
      ::chmod(file.c_str(), 0600);
      // The restored files must open again, so each case starts from a key that loads.
      ASSERT_TRUE(open_key(p, kName, 0, kNcryptMachineKeyFlag));
    }
  }
}

TEST_F(KeyStorage, KeepsTheDescriptorPartsItIsAskedFor) {
  const auto p = provider();
  const auto key = create(p);
  const auto sd = parse_sddl("O:BAG:BAD:P(A;;GA;;;SY)(A;IO;GR;;;BU)(D;OICI;GW;;;WD)");
  ASSERT_TRUE(sd);
  // The persist flag with owner and DACL bits replaces only those two parts of the key's
  // descriptor.
  ASSERT_TRUE(set_property(key, kSecurityDescrProperty, descriptor_property(*sd),
                           kNcryptPersistFlag | kOwnerDacl));

  auto reopened = open_key(p, kName, 0, kNcryptMachineKeyFlag);
  ASSERT_TRUE(reopened);
  // Two calls: an empty span gives the size, then a buffer of that size receives the value.
  const auto size = get_property(*reopened, kSecurityDescrProperty, {}, kOwnerDacl);
  ASSERT_TRUE(size);
  Bytes bytes(*size);
  ASSERT_EQ(get_property(*reopened, kSecurityDescrProperty, bytes, kOwnerDacl), *size);
  const auto back = descriptor_from_property(bytes);
  ASSERT_TRUE(back);
  SecurityDescriptor expected = *sd;
  // The group bit was not passed to get_property, so the returned descriptor carries no group.
  expected.group.reset();  // not asked for
  EXPECT_EQ(*back, expected);

  // The group was not replaced (only owner and DACL were set): the key's default stays.
  Bytes all(*get_property(*reopened, kSecurityDescrProperty, {}, 7));
  ASSERT_TRUE(get_property(*reopened, kSecurityDescrProperty, all, 7));
  EXPECT_EQ(descriptor_from_property(all)->group, std::string(sid::local_system));

  // Flags with no security-information bits choose no part and are refused.
  EXPECT_EQ(get_property(*reopened, kSecurityDescrProperty, {}, 0).error(), kNteInvalidParameter);
  EXPECT_EQ(set_property(key, kSecurityDescrProperty, as_bytes("junk"), kOwnerDacl).error(),
            kNteBadData);
  EXPECT_EQ(set_property(key, "Length", std::array<std::uint8_t, 4>{}, 0).error(),
            kNteNotSupported);
  EXPECT_EQ(set_property(key, kExportPolicyProperty, std::array<std::uint8_t, 2>{}, 0).error(),
            kNteInvalidParameter);
}

// Each descriptor that the property form can hold must come back equal after the bytes are read
// again.
TEST(KeyDescriptorProperty, RoundTripsWhatItCanHoldAndRefusesTheRest) {
  for (const char* sddl : {"O:SYG:SYD:(A;;GA;;;SY)", "O:BAD:P", "D:P(D;OICIIONP;0x1;;;WD)", "O:BA",
                           "O:S-1-22-1-1000D:(A;ID;FA;;;S-1-5-18)"}) {
    const auto sd = parse_sddl(sddl);
    ASSERT_TRUE(sd) << sddl;
    const Bytes bytes = descriptor_property(*sd);
    // The bytes must at least fill a self-relative descriptor header, which is 20 bytes.
    ASSERT_GE(bytes.size(), 20u) << sddl;
    EXPECT_EQ(descriptor_from_property(bytes), sd) << sddl;
  }
  SecurityDescriptor audit;
  audit.owner = std::string(sid::local_system);
  audit.dacl = std::vector<Ace>{{kSystemAuditAce, 0, kGenericAll, std::string(sid::users)}};
  // An audit ACE inside a DACL has no property form, so the encoding is empty.
  EXPECT_TRUE(descriptor_property(audit).empty());
  // SDDL text is not the binary form and is not read as a descriptor.
  EXPECT_FALSE(descriptor_from_property(as_bytes("O:SY")));
}

}  // namespace
}  // namespace zelvo::platform
