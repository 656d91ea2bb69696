/*
 * Tests the Noise layer. It covers HandshakeState's turn checks and rollback, the refusal of an
 * all-zero ephemeral, the step to Transport with explicit nonces, and CipherState's implicit-nonce
 * rules. It also checks an X25519 known answer and Aead's split open. make builds each side with a
 * fresh static key and the same prologue, and relay carries one empty-payload message from writer
 * to reader.
 */
#include <gtest/gtest.h>

#include "noise/handshake_state.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::noise {
namespace {

HandshakeState make(Role role) {
  auto state = HandshakeState::create(role, KeyPair::generate(), as_bytes("prologue"));
  // EXPECT rather than ASSERT, since gtest's fatal ASSERT macros only compile in functions
  // returning void.
  EXPECT_TRUE(state);
  return std::move(*state);
}

struct Pair {
  // Default member initialisers give every Pair a new pair of handshakes at index 0.
  HandshakeState initiator = make(Role::initiator);
  HandshakeState responder = make(Role::responder);
};

Bytes relay(HandshakeState& from, HandshakeState& to) {
  auto message = from.write_message({});
  EXPECT_TRUE(message.has_value());
  EXPECT_TRUE(to.read_message(*message).has_value());
  return *message;
}

TEST(NoiseHandshake, RefusesOutOfTurnMessagesWithoutChangingState) {
  Pair p;
  EXPECT_EQ(p.responder.write_message({}).error(), code::peer_authentication_failed);
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1);
  // The initiator is now at index 1 and waiting to read. Its own 32-byte message 0 is too short to
  // hold message 1's encrypted static key, so the read fails and is rolled back.
  EXPECT_FALSE(p.initiator.read_message(*m1));  // the initiator's turn is over
  EXPECT_EQ(p.initiator.message_index(), 1);
  ASSERT_TRUE(p.responder.read_message(*m1));
  // At index 1 it is the responder's turn to write, so the turn check refuses the read.
  EXPECT_FALSE(p.responder.read_message(*m1));  // message 1 again, out of turn
  EXPECT_EQ(p.responder.message_index(), 1);
}

TEST(NoiseHandshake, FailedReadRollsBackSoTheGenuineMessageStillWorks) {
  Pair p;
  relay(p.initiator, p.responder);
  auto m2 = p.responder.write_message({});
  ASSERT_TRUE(m2);
  const Hash before = p.initiator.handshake_hash();
  // With an empty payload, message 1 is 96 bytes: ephemeral 0..31, encrypted static key 32..63,
  // its tag 64..79, payload tag 80..95. Offsets 0, 40, 70 and 90 hit each part.
  for (std::size_t at : {0u, 40u, 70u, 90u}) {  // ephemeral, encrypted static, payload tag
    Bytes bad = *m2;
    bad[at] ^= 1;
    EXPECT_EQ(p.initiator.read_message(bad).error(), code::peer_authentication_failed) << at;
    EXPECT_EQ(p.initiator.handshake_hash(), before);
    EXPECT_EQ(p.initiator.message_index(), 1);
  }
  // 95 bytes leave only 15 for the payload tag, so the length check refuses the message.
  Bytes short_message(m2->begin(), m2->end() - 1);
  EXPECT_FALSE(p.initiator.read_message(short_message));
  // Every failed attempt restored the checkpoint, so the untouched message is still accepted.
  ASSERT_TRUE(p.initiator.read_message(*m2));
  relay(p.initiator, p.responder);
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
}

TEST(NoiseHandshake, LowOrderEphemeralIsRefused) {
  Pair p;
  Bytes zero(32, 0);
  // Message 0 is only a key and no agreement, so even the all-zero point is read.
  ASSERT_TRUE(p.responder.read_message(zero));  // message 1 carries no agreement yet
  // ee with that point gives an all-zero secret, which agree refuses, so the write rolls back.
  EXPECT_FALSE(p.responder.write_message({}));  // ee with an all-zero point
  EXPECT_EQ(p.responder.message_index(), 1);
}

TEST(NoiseHandshake, OnlyAFinishedHandshakeBecomesATransport) {
  Pair p;
  relay(p.initiator, p.responder);
  relay(p.responder, p.initiator);
  Pair unfinished;
  // This state is still at index 0, so the transport is refused.
  EXPECT_FALSE(std::move(unfinished.initiator).into_transport());
  relay(p.initiator, p.responder);
  auto ti = std::move(p.initiator).into_transport();
  auto tr = std::move(p.responder).into_transport();
  ASSERT_TRUE(ti && tr);
  EXPECT_EQ(ti->handshake_hash, tr->handshake_hash);

  // Explicit nonces, out of order, and a tampered record refused without effect.
  const std::string text = "hello";
  Bytes sealed(text.size() + kTagLen);
  // Nonce 7 is used with nothing sent at 0 to 6, showing that explicit nonces need no order.
  ASSERT_TRUE(ti->send.encrypt_at(7, {}, as_bytes(text), sealed.data()));
  Bytes opened(text.size());
  Bytes tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(tr->receive.decrypt_at(7, {}, tampered, opened.data()));
  // The wrong nonce makes the tag fail, just as tampering did.
  EXPECT_FALSE(tr->receive.decrypt_at(6, {}, sealed, opened.data()));
  ASSERT_TRUE(tr->receive.decrypt_at(7, {}, sealed, opened.data()));
  EXPECT_EQ(as_chars(opened), text);
  // The reserved nonce is refused even with a key.
  EXPECT_FALSE(ti->send.encrypt_at(kMaxNonce, {}, as_bytes(text), sealed.data()));
}

TEST(NoiseCipher, ImplicitNonceAdvancesOnlyOnSuccessAndNeverWraps) {
  SecretKey key;
  // Any shared key will do; both states use it, so b can open what a seals.
  key.data()[0] = 1;
  CipherState a, b;
  a.initialize_key(key);
  b.initialize_key(key);
  auto c0 = a.encrypt_with_ad({}, as_bytes("x"));
  ASSERT_TRUE(c0);
  Bytes forged = *c0;
  forged[0] ^= 1;
  EXPECT_FALSE(b.decrypt_with_ad({}, forged));
  // A failed open leaves the counter at 0, so the genuine ciphertext still opens at nonce 0.
  EXPECT_EQ(b.nonce(), 0u);
  EXPECT_TRUE(b.decrypt_with_ad({}, *c0));
  EXPECT_EQ(b.nonce(), 1u);
  // set_nonce reaches the limit without 2^64 encryptions.
  a.set_nonce(kMaxNonce);
  EXPECT_EQ(a.encrypt_with_ad({}, as_bytes("x")).error(), code::peer_limit_exceeded);
  EXPECT_EQ(a.nonce(), kMaxNonce);
}

TEST(NoisePrimitives, PublicKeyMatchesTheFrameworkExample) {
  // RFC 7748 section 6.1: Alice's key pair.
  auto pub = public_key_of(
      *hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex_encode(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // 31 bytes is refused, because from_private takes exactly 32.
  EXPECT_FALSE(public_key_of(Bytes(31, 1)));
}

// The record layer opens each record into a header and a data buffer; the cipher must give the
// same bytes wherever the cut falls (inside a 64-byte keystream block or on its edge), and a bad
// tag must leave neither buffer holding plaintext.
TEST(NoisePrimitives, SplitOpenMatchesWholeOpenAtEveryCutAndWipesOnBadTag) {
  Bytes key_bytes(kKeyLen, 9);
  Aead sealer{SecretKey(key_bytes)};
  Aead opener{SecretKey(key_bytes)};
  Bytes plaintext(200);
  for (std::size_t i = 0; i < plaintext.size(); ++i)
    plaintext[i] = static_cast<std::uint8_t>(i + 1);
  Bytes sealed(plaintext.size() + kTagLen);
  const Bytes ad{1, 2, 3};
  ASSERT_TRUE(sealer.seal(7, ad, plaintext, sealed.data()));
  // The cuts cover an empty head, points just inside and on the first and second 64-byte block
  // edges, a cut inside the third block, and the whole plaintext in the head.
  for (std::size_t cut : {0u, 1u, 22u, 63u, 64u, 65u, 129u, 200u}) {
    Bytes head(cut, 0);
    Bytes tail(plaintext.size() - cut, 0);
    ASSERT_TRUE(opener.open_split(7, ad, sealed, cut, head.data(), tail.data())) << cut;
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(head, plaintext) << cut;
  }
  Bytes bad = sealed;
  bad.back() ^= 1;
  // Both buffers start at 0xee so the checks below show they were overwritten with zeros.
  Bytes head(22, 0xee);
  Bytes tail(plaintext.size() - 22, 0xee);
  EXPECT_FALSE(opener.open_split(7, ad, bad, 22, head.data(), tail.data()));
  EXPECT_EQ(head, Bytes(22, 0));
  EXPECT_EQ(tail, Bytes(plaintext.size() - 22, 0));
  Bytes whole(plaintext.size());
  // The data was sealed at nonce 7, so opening at 8 fails.
  EXPECT_FALSE(opener.open(8, ad, sealed, whole.data()));  // another nonce
}

}  // namespace
}  // namespace zelvo::noise
