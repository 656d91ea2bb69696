/*
 * Tests the machine identity against a TestMachine fixture whose root directory holds the
 * persisted key files. The tests cover key creation only on enrollment, refusal of keys with a
 * loose export policy, descriptor or file mode, and both the input rules and the output of device
 * proofs. verify_independently checks signatures with OpenSSL alone, so a proof passes only if a
 * standard ECDSA verifier can parse the SPKI and the re-encoded signature. Tests that tamper with
 * the key reopen it directly through the platform calls, then expect open_machine_identity to fail
 * without rewriting the key file.
 */
#include "machine_identity/machine_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "machine_store/test_machine.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::machine_identity {
namespace {

namespace pf = zelvo::platform;

// A hyphenated UUID and a text starting with kChallengePrefix, both valid inputs for
// sign_device_challenge.
constexpr std::string_view kChallengeId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kText = "zelvo:v2:device:4f1c2a9e0b7d";

// Reads the whole file as bytes, so a key file can be compared before and after a refused open.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Verifies a proof the way the server would, with nothing from this code base: the public key
// from the SPKI, the raw r‖s turned into DER, and ECDSA over SHA-256 of the text.
bool verify_independently(const DeviceProof& proof, std::string_view text) {
  const auto spki = base64_decode(proof.public_key);
  const auto sig = base64_decode(proof.signature);
  // The raw signature must be exactly 64 bytes: a 32-byte r followed by a 32-byte s.
  if (!spki || !sig || sig->size() != 64) return false;
  const unsigned char* p = spki->data();
  // d2i_PUBKEY parses the DER SPKI directly, so a wrong prefix or length makes verification fail
  // here.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
  if (pkey == nullptr) return false;
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so they are freed together with ecdsa.
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig->data(), 32, nullptr),
                 BN_bin2bn(sig->data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies DER-encoded signatures, so r‖s is re-encoded first; der is allocated by
  // OpenSSL and released with OPENSSL_free.
  const int der_size = i2d_ECDSA_SIG(ecdsa, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify hashes the text with SHA-256 itself, matching the digest the signer computed
  // over the same bytes.
  const bool ok =
      der_size > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // All four objects are released whatever ok is; the only early returns come before any of them
  // is allocated.
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(ecdsa);
  EVP_PKEY_free(pkey);
  return ok;
}

class MachineIdentityTest : public ::testing::Test {
 protected:
  std::filesystem::path key_file() const {
    // The path where the test machine persists the key; tests read this file and change its mode
    // directly.
    return machine_.root() / "system/keys/Zelvo.MachineIdentity.v2.key";
  }
  // Rewrites the persisted descriptor of the machine key (owner and DACL).
  void set_descriptor(std::string_view sddl) {
    // Opens its own provider and key handle, separate from any identity the test holds.
    auto provider = pf::open_storage_provider(pf::kSoftwareKeyStorageProvider, 0);
    ASSERT_TRUE(provider);
    auto key = pf::open_key(*provider, kKeyName, 0, pf::kNcryptMachineKeyFlag);
    ASSERT_TRUE(key);
    const auto sd = pf::parse_sddl(sddl);
    ASSERT_TRUE(sd) << sddl;
    // The descriptor is persisted so that later opens see it. A fatal assertion here only returns
    // from this helper, not from the calling test.
    ASSERT_TRUE(pf::set_property(*key, pf::kSecurityDescrProperty, pf::descriptor_property(*sd),
                                 pf::kNcryptPersistFlag | 5));
  }

  machine_store::testing::TestMachine machine_;
};

TEST_F(MachineIdentityTest, OnlyEnrollmentCreatesTheKey) {
  // With no key present, open_only fails and must not leave a key file behind.
  EXPECT_EQ(open_machine_identity(KeyCreation::open_only).error(), code::machine_key_unavailable);
  // Passes when the keys directory is absent or empty.
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "system/keys") &&
               !std::filesystem::is_empty(machine_.root() / "system/keys"));

  auto created = open_machine_identity(KeyCreation::create_if_missing);
  ASSERT_TRUE(created);
  const auto spki = public_key_info(created->key);
  ASSERT_TRUE(spki);

  // The key is created with no export, for signing, and with its locked-down descriptor.
  std::array<std::uint8_t, 4> value{};
  ASSERT_TRUE(pf::get_property(created->key, pf::kKeyUsageProperty, value, 0));
  // Usage reads back as little-endian 2, the signing flag that create_key sets.
  EXPECT_EQ(value, (std::array<std::uint8_t, 4>{2, 0, 0, 0}));
  // Size query first, then the read, as in verify_key.
  Bytes sd(*pf::get_property(created->key, pf::kSecurityDescrProperty, {}, 5));
  ASSERT_TRUE(pf::get_property(created->key, pf::kSecurityDescrProperty, sd, 5));
  auto expected = pf::parse_sddl(kKeySddl);
  // The creation SDDL names a group, but only owner and DACL are read back, so the expected
  // descriptor drops the group.
  expected->group.reset();
  EXPECT_EQ(pf::descriptor_from_property(sd), expected);

  // Opening again (with or without the flag) reuses the same key.
  for (auto mode : {KeyCreation::open_only, KeyCreation::create_if_missing}) {
    // Both modes take the open path here, which the unchanged public key shows.
    auto opened = open_machine_identity(mode);
    ASSERT_TRUE(opened);
    EXPECT_EQ(public_key_info(opened->key), spki);
  }
}

TEST_F(MachineIdentityTest, RefusesAKeyThatAllowsExport) {
  ASSERT_TRUE(open_machine_identity(KeyCreation::create_if_missing));
  {
    auto provider = pf::open_storage_provider(pf::kSoftwareKeyStorageProvider, 0);
    auto key = pf::open_key(*provider, kKeyName, 0, pf::kNcryptMachineKeyFlag);
    ASSERT_TRUE(key);
    // Persists an allow-export policy, which verify_key's requirement of a 0 policy then refuses.
    ASSERT_TRUE(pf::set_property(*key, pf::kExportPolicyProperty,
                                 std::array<std::uint8_t, 4>{pf::kAllowExportFlag, 0, 0, 0},
                                 pf::kNcryptPersistFlag));
  }
  // Capturing the bytes shows that a refused open neither recreates nor rewrites the key, in
  // either mode.
  const std::string before = read_file(key_file());
  for (auto mode : {KeyCreation::open_only, KeyCreation::create_if_missing})
    EXPECT_EQ(open_machine_identity(mode).error(), code::machine_key_unavailable);
  EXPECT_EQ(read_file(key_file()), before);
}

TEST_F(MachineIdentityTest, ChecksTheKeyDescriptorWithItsOwnRule) {
  ASSERT_TRUE(open_machine_identity(KeyCreation::create_if_missing));
  struct Case {
    const char* sddl;
    bool accepted;
  };
  // Each case rewrites the descriptor and reopens with open_only. A refusal must carry the
  // protection error rather than machine_key_unavailable.
  const Case cases[] = {
      {"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", true},
      {"O:SYD:P(A;;GA;;;SY)", true},
      {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;GA;;;SY)", true},
      {"O:BAD:P", true},                             // an empty DACL admits nobody
      {"O:BAD:P(A;;GA;;;SY)(D;;GA;;;BU)", true},     // deny ACEs pass for anyone
      {"O:BAD:P(A;;GA;;;SY)(A;;GR;;;BU)", false},    // read for Users
      {"O:BAD:P(A;;GA;;;SY)(A;IO;GR;;;BU)", false},  // even inherit-only
      {"O:BAD:P(A;;GA;;;SY)(A;;0x0;;;WD)", false},   // even with no rights
      {"O:S-1-22-1-1000D:P(A;;GA;;;SY)", false},     // a user as owner
      {"O:BA", false},                               // no DACL at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    set_descriptor(c.sddl);
    const auto opened = open_machine_identity(KeyCreation::open_only);
    if (c.accepted) {
      EXPECT_TRUE(opened);
    } else {
      EXPECT_EQ(opened.error(), code::machine_storage_protection_required);
    }
  }
  // ACE types the storage cannot even hold are refused by the rule itself.
  pf::SecurityDescriptor audit = *pf::parse_sddl("O:BAD:P(A;;GA;;;SY)");
  // The audit ACE is appended only in memory and checked directly with verify_key_descriptor,
  // which reaches the final failure branch of its loop.
  audit.dacl->push_back(
      {pf::kSystemAuditAce, 0, pf::kGenericAll, std::string(pf::sid::local_system)});
  EXPECT_EQ(verify_key_descriptor(audit).error(), code::machine_storage_protection_required);
}

TEST_F(MachineIdentityTest, RefusesALooseKeyFileAndLeavesIt) {
  ASSERT_TRUE(open_machine_identity(KeyCreation::create_if_missing));
  // Only the file mode changes, to 0644, so both modes failing with machine_key_unavailable and
  // the bytes staying the same is attributable to that mode alone.
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  const std::string before = read_file(key_file());
  for (auto mode : {KeyCreation::open_only, KeyCreation::create_if_missing})
    EXPECT_EQ(open_machine_identity(mode).error(), code::machine_key_unavailable);
  EXPECT_EQ(read_file(key_file()), before);
}

TEST_F(MachineIdentityTest, SignsProofsAnyVerifierAccepts) {
  auto identity = open_machine_identity(KeyCreation::create_if_missing);
  ASSERT_TRUE(identity);
  // Signing the same inputs twice must give the same public key and different signatures. Both
  // signatures must verify, and neither may verify a different text.
  const auto first = sign_device_challenge(identity->key, kChallengeId, kText, "Ofis-PC");
  const auto second = sign_device_challenge(identity->key, kChallengeId, kText, "Ofis-PC");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->challenge_id, kChallengeId);
  EXPECT_EQ(first->device_name, "Ofis-PC");
  EXPECT_EQ(first->public_key, second->public_key);
  EXPECT_NE(first->signature, second->signature);  // ECDSA is randomised
  EXPECT_TRUE(verify_independently(*first, kText));
  EXPECT_TRUE(verify_independently(*second, kText));
  EXPECT_FALSE(verify_independently(*first, "zelvo:v2:device:another"));

  const auto spki = base64_decode(first->public_key);
  ASSERT_TRUE(spki);
  ASSERT_EQ(spki->size(), kSpkiSize);
  // The first 27 bytes of the decoded SPKI must equal the bytes of kSpkiPrefix, compared in hex.
  EXPECT_EQ(hex_encode(ByteView(*spki).first(27)),
            "3059301306072a8648ce3d020106082a8648ce3d030107034200"
            "04");
  const std::string id = device_identifier(*spki);
  // A 32-byte digest gives 64 lower-case hex characters.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id, sha256_hex(*spki));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The expected text is exact: the four members in ascending order with no whitespace.
  EXPECT_EQ(device_proof_json(*first), "{\"challengeId\":\"" + std::string(kChallengeId) +
                                           "\",\"deviceName\":\"Ofis-PC\"," + "\"publicKey\":\"" +
                                           first->public_key + "\",\"signature\":\"" +
                                           first->signature + "\"}");
}

TEST_F(MachineIdentityTest, ChallengeInputRules) {
  auto identity = open_machine_identity(KeyCreation::create_if_missing);
  ASSERT_TRUE(identity);
  // prefix is 16 bytes, so adding 184 characters reaches the 200-byte maximum and adding 185
  // exceeds it.
  const std::string prefix(kChallengePrefix);
  struct Case {
    std::string id;
    std::string text;
    std::string name;
    bool accepted;
  };
  // The rows cover UUID text forms, text lengths around 16 and 200, case-sensitive prefix
  // matching, and name lengths of 0, 80 and 81. Every refusal must be machine_key_unavailable.
  const Case cases[] = {
      {"0f8fad5bd9cb469fa16570867728950e", kText.data(), "a", true},
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", kText.data(), "a", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", kText.data(), "a", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", kText.data(), "a", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", kText.data(), "a", false},
      {"", kText.data(), "a", false},
      {std::string(kChallengeId), prefix, "a", true},                           // 16 bytes
      {std::string(kChallengeId), prefix.substr(0, 15), "a", false},            // 15 bytes
      {std::string(kChallengeId), prefix + std::string(184, 'x'), "a", true},   // 200 bytes
      {std::string(kChallengeId), prefix + std::string(185, 'x'), "a", false},  // 201 bytes
      {std::string(kChallengeId), "zelvo:v1:device:0123456789", "a", false},
      {std::string(kChallengeId), "ZELVO:V2:DEVICE:0123456789", "a", false},
      {std::string(kChallengeId), "x" + prefix, "a", false},
      {std::string(kChallengeId), kText.data(), "", false},
      {std::string(kChallengeId), kText.data(), std::string(80, 'n'), true},
      {std::string(kChallengeId), kText.data(), std::string(81, 'n'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " | " + c.text + " | " + std::to_string(c.name.size()));
    const auto proof = sign_device_challenge(identity->key, c.id, c.text, c.name);
    if (c.accepted) {
      ASSERT_TRUE(proof);
      // IDs in braces, without hyphens or with a urn prefix come back exactly as given, not
      // normalised.
      EXPECT_EQ(proof->challenge_id, c.id);  // echoed unchanged
      EXPECT_TRUE(verify_independently(*proof, c.text));
    } else {
      EXPECT_EQ(proof.error(), code::machine_key_unavailable);
    }
  }
}

}  // namespace
}  // namespace zelvo::machine_identity
