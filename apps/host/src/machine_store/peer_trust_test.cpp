/*
 * Tests the peer trust store on a fresh TestMachine. The first `ensure_peer_trust` creates a key
 * with no controllers, and later calls keep that key. A replacement lower-cases, sorts, removes
 * duplicates and caps the list, and a bad list leaves the file byte for byte. Invalid stored
 * records fail both to load and to ensure and are left as they were, while an upper-case private
 * key is written back in lower case. Stored records are read through `stored()`, which yields
 * "<unreadable>" on failure so that a comparison fails visibly.
 */
#include "machine_store/peer_trust.hpp"

#include <gtest/gtest.h>

#include "machine_store/protected_file.hpp"
#include "machine_store/test_machine.hpp"
#include "noise/primitives.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::machine_store {
namespace {

using testing::read_all;
using testing::TestMachine;

std::string key_text(int i) {
  // 32 bytes all equal to i + 1, as 64 hex digits: key_text(9) is "0a" repeated 32 times and
  // key_text(2) is "03" repeated, in lower case as the normalised output at 433 requires.
  return hex_encode(Bytes(32, static_cast<std::uint8_t>(i + 1)));
}

class PeerTrustStore : public ::testing::Test {
 protected:
  std::string stored() const {
    auto p = read_protected_file(kPeerTrustFile, kPeerTrustSizeLimit);
    return p ? std::string(p->chars()) : std::string("<unreadable>");
  }
  TestMachine machine_;
};

TEST_F(PeerTrustStore, FirstEnsureCreatesTheRecordAndLaterOnesKeepTheKey) {
  // No record exists yet, and loading never creates one.
  EXPECT_EQ(load_peer_trust().error(), code::machine_storage_protection_required);
  auto first = ensure_peer_trust();
  ASSERT_TRUE(first);
  // 64 hex digits, a 32-byte public key.
  EXPECT_EQ(first->public_key.size(), 64u);
  EXPECT_TRUE(first->controllers.empty());
  auto again = ensure_peer_trust();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, first->public_key);

  auto loaded = load_peer_trust();
  ASSERT_TRUE(loaded);
  // The exact serialised form: version 1, the private key text, an empty controllers array and no
  // spaces.
  EXPECT_EQ(stored(), R"({"version":1,"privateKey":")" + loaded->private_key.str() +
                          R"(","controllers":[]})");
  auto key = peer::decode_private_key(loaded->private_key.view());
  ASSERT_TRUE(key);
  // Deriving the public key from the stored private key must give the summary's key, so the
  // summary describes the stored key.
  EXPECT_EQ(hex_encode(*noise::public_key_of(key->view())), first->public_key);
}

TEST_F(PeerTrustStore, ReplacementNormalisesAndLimitsTheList) {
  auto upper = key_text(9);
  // Upper-casing "0a…" gives "0A…", a different spelling of the same key.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto replaced =
      replace_trusted_controllers(std::vector<std::string>{upper, key_text(9), key_text(2)});
  ASSERT_TRUE(replaced);
  // The two spellings of key 9 collapse to one, and "03…" sorts before "0a…".
  EXPECT_EQ(replaced->controllers, (std::vector<std::string>{key_text(2), key_text(9)}));
  EXPECT_EQ(load_peer_trust()->controllers, replaced->controllers);
  // Bytes kept to prove that the refused lists below write nothing.
  const std::string before = read_all(machine_.data_directory() / kPeerTrustFile);

  std::vector<std::string> seventeen;
  // Keys 0–16 are 17 distinct keys, one more than the limit.
  for (int i = 0; i < 17; ++i) seventeen.push_back(key_text(i));
  const std::vector<std::vector<std::string>> bad = {
      seventeen,
      {key_text(1).substr(1)},
      {key_text(1) + "0"},
      {key_text(1).substr(1) + "z"},
  };
  for (const auto& list : bad) {
    EXPECT_EQ(replace_trusted_controllers(list).error(), code::machine_storage_protection_required);
  }
  EXPECT_EQ(read_all(machine_.data_directory() / kPeerTrustFile), before);
  seventeen.pop_back();
  // Sixteen keys pass, so the limit is inclusive.
  EXPECT_EQ(replace_trusted_controllers(seventeen)->controllers.size(), 16u);
  // An empty list is valid and clears the controllers.
  EXPECT_TRUE(replace_trusted_controllers(std::vector<std::string>{})->controllers.empty());
}

TEST_F(PeerTrustStore, InvalidRecordsFailToLoadAndAreNotReplaced) {
  ASSERT_TRUE(ensure_peer_trust());
  // The private key exactly as serialised, reused to build records that are valid except where a
  // case changes them.
  const std::string key = load_peer_trust()->private_key.str();
  const std::string cases[] = {
      R"({"version":2,"privateKey":")" + key + R"(","controllers":[]})",
      R"({"version":1,"privateKey":")" + key.substr(2) + R"(","controllers":[]})",
      R"({"version":1,"privateKey":")" + std::string(64, '0') + R"(","controllers":[]})",
      R"({"version":1,"privateKey":")" + key + R"(","controllers":[],"more":1})",
      "not json",
  };
  for (const std::string& c : cases) {
    // Planted with `write_protected_file` directly, skipping the peer record rules that `store`
    // applies.
    ASSERT_TRUE(write_protected_file(kPeerTrustFile, as_bytes(c)));
    EXPECT_EQ(load_peer_trust().error(), code::machine_storage_protection_required) << c;
    // `ensure_peer_trust` refuses instead of generating a new key over a record it cannot load.
    EXPECT_EQ(ensure_peer_trust().error(), code::machine_storage_protection_required) << c;
    EXPECT_EQ(stored(), c);  // left as it was, not repaired
  }
  // Upper-case and repeated controllers load as stored.
  const std::string loose = R"({"version":1,"privateKey":")" + key + R"(","controllers":[")" +
                            std::string(64, 'A') + R"(",")" + std::string(64, 'A') + R"("]})";
  ASSERT_TRUE(write_protected_file(kPeerTrustFile, as_bytes(loose)));
  // Loading does not normalise: both upper-case copies of the same key are kept, and only a
  // replacement would collapse them.
  EXPECT_EQ(load_peer_trust()->controllers.size(), 2u);
}

TEST_F(PeerTrustStore, AKeyStoredInUpperCaseIsWrittenBackInLowerCase) {
  auto first = ensure_peer_trust();
  ASSERT_TRUE(first);
  const std::string key = load_peer_trust()->private_key.str();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Guards against a key without hex letters, whose upper-case copy would be identical and prove
  // nothing.
  ASSERT_NE(upper, key);
  // The tail closes the privateKey string, then holds one controller.
  const std::string controllers = R"(","controllers":[")" + key_text(3) + R"("]})";
  const std::string record = R"({"version":1,"privateKey":")" + upper + controllers;
  ASSERT_TRUE(write_protected_file(kPeerTrustFile, as_bytes(record)));

  auto again = ensure_peer_trust();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, first->public_key);
  // Ensure re-serialises what it loaded: the key comes back in lower case and the controller is
  // kept.
  EXPECT_EQ(stored(), R"({"version":1,"privateKey":")" + key + controllers);
  // A replacement rewrites it the same way.
  ASSERT_TRUE(write_protected_file(kPeerTrustFile, as_bytes(record)));
  // The upper-case record is planted again so that the replacement path is tested from the same
  // start.
  ASSERT_TRUE(replace_trusted_controllers(std::vector<std::string>{}));
  EXPECT_EQ(stored(), R"({"version":1,"privateKey":")" + key + R"(","controllers":[]})");
}

}  // namespace
}  // namespace zelvo::machine_store
