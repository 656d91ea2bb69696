/*
 * Exercises the peer trust record functions. Records built by record() from a known key and
 * controller texts must load, summarise and serialise as expected. Each malformed record in a list
 * must be refused with machine_storage_protection_required. Replacement lists must be normalised
 * and capped, and keys must decode.
 */
#include <gtest/gtest.h>

#include "peer/peer_trust.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::peer {
namespace {

const std::string kKey = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// This is the public key that summarize is expected to derive from kKey.
const std::string kPublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kA(64, 'a');
// kB is upper case, so the tests check that controllers keep their case while the key is lowered
// on writing.
const std::string kB(64, 'B');

// Builds record text with members in the order the serialiser writes them; extra is placed before
// the closing brace, to add or repeat members.
std::string record(const std::string& version, const std::string& key,
                   const std::string& controllers, const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"privateKey":")" + key + R"(","controllers":)" +
         controllers + extra + "}";
}

TEST(PeerTrust, ValidRecordsLoadAsStored) {
  auto peers = parse_machine_peers(record("1", kKey, "[\"" + kB + "\",\"" + kB + "\"]"));
  ASSERT_TRUE(peers);
  // Duplicate controllers are kept as stored; only normalize_controllers removes them.
  EXPECT_EQ(peers->controllers, (std::vector<std::string>{kB, kB}));
  auto upper = kKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A key read in upper case is the same key, and is written back in lower case.
  auto upper_peers = parse_machine_peers(record("1", upper, "[]"));
  ASSERT_TRUE(upper_peers);
  EXPECT_EQ(summarize(*upper_peers)->public_key, kPublic);
  // Serialising the upper-case record gives the lower-case key text, byte for byte.
  EXPECT_EQ(serialize_machine_peers(*upper_peers).str(), record("1", kKey, "[]"));
  auto summary = summarize(*peers);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->public_key, kPublic);
  EXPECT_EQ(summary_json(*summary),
            R"({"controllers":[")" + kB + R"(",")" + kB + R"("],"publicKey":")" + kPublic + "\"}");
  EXPECT_EQ(serialize_machine_peers(*peers).str(),
            record("1", kKey, "[\"" + kB + "\",\"" + kB + "\"]"));
}

TEST(PeerTrust, RecordsThatMustFailToLoad) {
  std::string seventeen = "[";
  // Seventeen copies of kA make one entry more than the controller limit.
  for (int i = 0; i < 17; ++i) seventeen += (i ? ",\"" : "\"") + kA + "\"";
  seventeen += "]";
  // The cases cover wrong and non-integer versions, wrong key lengths, an all-zero and a non-hex
  // key, too many or malformed controllers, wrong member types, extra or repeated members, missing
  // members, a non-object, empty input and trailing text.
  const std::string cases[] = {
      record("2", kKey, "[]"),
      record("0", kKey, "[]"),
      record("1.0", kKey, "[]"),
      record("\"1\"", kKey, "[]"),
      record("1", kKey.substr(2), "[]"),  // 31 bytes
      record("1", kKey + "00", "[]"),     // 33 bytes
      record("1", kKey.substr(1), "[]"),  // odd count
      record("1", std::string(64, '0'), "[]"),
      record("1", kKey.substr(0, 63) + "g", "[]"),
      record("1", kKey, seventeen),
      record("1", kKey, "[\"" + kA.substr(1) + "\"]"),
      record("1", kKey, "[\"" + kA + "0\"]"),
      record("1", kKey, "[\"" + kA.substr(1) + "x\"]"),
      record("1", kKey, "[1]"),
      record("1", kKey, "{}"),
      record("1", kKey, "null"),
      record("1", kKey, "[]", R"(,"extra":1)"),
      record("1", kKey, "[]", R"(,"version":1)"),
      R"({"version":1,"controllers":[]})",
      R"({"version":1,"privateKey":")" + kKey + "\"}",
      "[]",
      "",
      record("1", kKey, "[]") + " x",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(parse_machine_peers(c).error(), code::machine_storage_protection_required) << c;
  }
}

TEST(PeerTrust, ReplacementListIsNormalised) {
  auto upper_a = std::string(64, 'A');
  // The input mixes case and duplicates: upper-case 'A' folds into kA, and kB is lower-cased and
  // sorts after it.
  auto list = normalize_controllers(std::vector<std::string>{kB, upper_a, kA});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{kA, std::string(64, 'b')}));
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen.push_back(hex_encode(Bytes(32, static_cast<std::uint8_t>(i))));
  EXPECT_TRUE(normalize_controllers(sixteen));
  sixteen.push_back(kA);
  EXPECT_FALSE(normalize_controllers(sixteen));
  for (const std::string& bad : {kA.substr(1), kA + "a", kA.substr(1) + "z"}) {
    EXPECT_FALSE(normalize_controllers(std::vector<std::string>{bad})) << bad;
  }
  EXPECT_TRUE(normalize_controllers(std::vector<std::string>{})->empty());
}

TEST(PeerTrust, KeysDecode) {
  EXPECT_FALSE(decode_private_key(std::string(64, '0')));
  EXPECT_FALSE(decode_private_key(kKey.substr(2)));
  EXPECT_EQ(hex_encode(decode_private_key(kKey)->view()), kKey);
  auto keys = decode_controller_keys(std::vector<std::string>{kB, kA});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  // kB's first two digits decode to the byte 0xbb, which shows that decoding accepts upper case.
  EXPECT_EQ((*keys)[0][0], 0xbb);
  EXPECT_FALSE(decode_controller_keys(std::vector<std::string>{kA, "zz"}));
  auto fresh = new_machine_peers();
  EXPECT_TRUE(parse_machine_peers(serialize_machine_peers(fresh).view()));
  // Two fresh records differ, which shows that each call draws a new key.
  EXPECT_NE(fresh.private_key, new_machine_peers().private_key);
}

}  // namespace
}  // namespace zelvo::peer
