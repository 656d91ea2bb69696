/*
 * Runs a host and a controller in one process and carries their JSON payloads between them by hand
 * through a Session fixture. The tests cover identifier decoding and the prologue, the handshake
 * steps and their refusals, and the verification code. They then cover sealed records: the replay
 * window, chunking, reassembly limits and the application envelope. Refusals are checked by error
 * code and by the host's state afterwards, and most tests end by showing that the channel still
 * works.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "peer/errors.hpp"
#include "peer/host_channel.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::peer {
namespace {

using noise::KeyPair;
using noise::PublicKey;

const std::string kSession = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kHostDevice = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kControllerDevice = "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}";

SessionContext context() {
  // The fourth argument repeats the host device; PeerContext shows that a different value in that
  // place is refused.
  return *make_session_context(kSession, kHostDevice, kControllerDevice, kHostDevice);
}

json::Value parse(const std::string& text) {
  return *json::parse_strict(text);
}

// A controller and the host in one process, the controller's key trusted.
struct Session {
  // Members are initialised in declaration order, so clock, both keys and trusted exist before
  // host and controller are started from them.
  TestClock clock;
  KeyPair host_key = KeyPair::generate();
  KeyPair controller_key = KeyPair::generate();
  ControllerKeys trusted{controller_key.public_key()};
  HostChannel host = *HostChannel::start(host_key, context(), clock);
  ControllerChannel controller = *ControllerChannel::start(controller_key, context(), clock);
  std::vector<std::string> to_controller;
  // The host's outgoing payloads are collected in order: index 0 is its handshake reply and index
  // 1 its confirmation record.
  HostChannel::Send send = [this](const std::string& payload) -> Status {
    to_controller.push_back(payload);
    return {};
  };

  Status host_receives(const std::string& payload) {
    auto r = host.receive(parse(payload), trusted, send);
    return r ? Status() : Status(fail(r.error()));
  }

  // Runs the handshake and both confirmations.
  void verify() {
    // The order is fixed. First comes the controller's first message, then the host's reply, then
    // the controller's third message (answer[0]), which leaves the host transport_unverified. Next
    // is the controller's confirmation (answer[1]), and last the host's confirmation back to the
    // controller. Only then are both sides verified.
    ASSERT_TRUE(host_receives(*controller.first_message()));
    ASSERT_EQ(to_controller.size(), 1u);
    auto answer = controller.answer(parse(to_controller[0]), ControllerKeys{host_key.public_key()});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(host_receives((*answer)[0]));
    ASSERT_EQ(host.state(), HostChannel::State::transport_unverified);
    ASSERT_TRUE(host_receives((*answer)[1]));
    ASSERT_EQ(host.state(), HostChannel::State::verified);
    ASSERT_TRUE(controller.receive(parse(to_controller.at(1))));
    ASSERT_TRUE(controller.transport()->verified());
  }

  SecureChannel& c() { return *controller.transport(); }
  SecureChannel& h() { return *host.transport(); }

  // A record the controller seals with any plaintext.
  SealedRecord seal(ByteView plaintext) { return *c().seal_record(plaintext); }
};

// Lays out a chunk plaintext: byte 0 is format 1, byte 1 the kind, bytes 2 to 17 the message id
// repeated, bytes 18-19 the index and 20-21 the count, both big-endian, then size body bytes of
// 0x5a. For index 300, bytes 18-19 are 0x01 and 0x2c.
Bytes chunk(std::uint8_t id, std::size_t index, std::size_t count, std::size_t size,
            std::uint8_t kind = 0x01) {
  Bytes p(kChunkHeader + size, 0x5a);
  p[0] = 0x01;
  p[1] = kind;
  std::fill(p.begin() + 2, p.begin() + 18, id);
  p[18] = static_cast<std::uint8_t>(index >> 8);
  p[19] = static_cast<std::uint8_t>(index);
  p[20] = static_cast<std::uint8_t>(count >> 8);
  p[21] = static_cast<std::uint8_t>(count);
  return p;
}

TEST(PeerContext, DecodesIdentifiersAndBuildsThePrologue) {
  struct Case {
    std::string text;
    bool session_ok;
    bool device_ok;
  };
  // Session identifiers accept the dashed, undashed, braced and urn:uuid forms of a UUID. A string
  // of 64 hex digits is accepted only as a device identifier. Both decoders refuse 63 digits, a
  // non-hex digit, empty text and a leading space.
  const Case cases[] = {
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true, true},
      {"3F2504E04F8911D39A0C0305E82C3301", true, true},
      {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", true, true},
      {"urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301", true, true},
      {kHostDevice, false, true},
      {kHostDevice.substr(1), false, false},
      {kHostDevice.substr(0, 63) + "g", false, false},
      {"", false, false},
      {" 3f2504e0-4f89-11d3-9a0c-0305e82c3301", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_session_identifier(c.text).has_value(), c.session_ok) << c.text;
    EXPECT_EQ(decode_device_identifier(c.text).has_value(), c.device_ok) << c.text;
    if (!c.session_ok) {
      EXPECT_EQ(decode_session_identifier(c.text).error(), code::peer_context_invalid);
    }
  }
  // The prologue is 69 bytes: the 20-byte label with its trailing zero byte, the 16-byte session
  // id, the first 16 bytes of the host device, the 16-byte controller id with its braces dropped,
  // and a final 0x01.
  const Prologue p = make_prologue(context());
  EXPECT_EQ(hex_encode(p), hex_encode(as_bytes(std::string_view("zelvo-peer-noise-v1\0", 20))) +
                               "3f2504e04f8911d39a0c0305e82c3301" + kHostDevice.substr(0, 32) +
                               "6ba7b8109dad11d180b400c04fd430c8" + "01");
  EXPECT_EQ(make_session_context(kSession, kHostDevice, kControllerDevice,
                                 "6ba7b810-9dad-11d1-80b4-00c04fd430c9")
                .error(),
            code::peer_context_invalid);
}

TEST(PeerContext, RefusesZeroAndEqualIdentifiers) {
  const KeyPair key = KeyPair::generate();
  SessionContext zero_session = context();
  zero_session.session_id = {};
  SessionContext zero_controller = context();
  zero_controller.controller_device = {};
  SessionContext same = context();
  same.controller_device = same.host_device;
  // Starting a channel is refused for a zero session identifier, a zero controller identifier, or
  // a controller equal to the host; the next line shows a 31-byte private key is refused too.
  for (const SessionContext& bad : {zero_session, zero_controller, same}) {
    EXPECT_EQ(start_channel(key, bad).error(), code::peer_authentication_failed);
  }
  EXPECT_EQ(start_channel(Bytes(31, 1), context()).error(), code::peer_authentication_failed);
}

TEST(PeerErrors, EveryKindHasItsCode) {
  // Codes and kinds map both ways for kinds 0 to 7, while a code from outside the peer channel has
  // no kind.
  for (int k = 0; k < 8; ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    EXPECT_EQ(kind_of(Error(code_of(kind))), kind);
  }
  EXPECT_FALSE(kind_of(Error(code::lease_expired)));
}

TEST(PeerChannel, HandshakeVerifiesBothSidesWithTheSameCode) {
  Session s;
  s.verify();
  const auto& code = s.h().verification_code();
  EXPECT_EQ(code.size(), 16u);
  EXPECT_EQ(code, s.c().verification_code());
  EXPECT_EQ(code.find_first_of("IO01"), std::string::npos);
  EXPECT_EQ(s.h().remote_static(), s.controller_key.public_key());
  // The host's confirmation is its first record, so it carries counter 0.
  EXPECT_EQ(parse(s.to_controller[1]).as_object().at("counter").as_string(), "0");
  EXPECT_TRUE(s.host.is_trusted(s.trusted));
  EXPECT_FALSE(s.host.is_trusted(ControllerKeys{s.host_key.public_key()}));
}

TEST(PeerChannel, VerificationCodeReadsTheFirstEightyBitsBigEndian) {
  noise::Hash h{};
  // Each character encodes 5 bits, so 16 characters read 80 bits, the first 10 bytes. All zeros
  // give A and all ones give 9. 0x08 in byte 0 starts with 00001, so the first character is B;
  // 0x1f in byte 9 ends with 11111, so the last is 9.
  EXPECT_EQ(verification_code(h), "AAAAAAAAAAAAAAAA");
  std::fill(h.begin(), h.begin() + 10, 0xff);
  EXPECT_EQ(verification_code(h), "9999999999999999");
  h = {};
  h[0] = 0x08;  // 00001 000...
  h[9] = 0x1f;  // last group 11111
  EXPECT_EQ(verification_code(h), "BAAAAAAAAAAAAAA9");
}

TEST(PeerChannel, RepeatedFirstMessageIsAnsweredFromTheCache) {
  Session s;
  const std::string first = *s.controller.first_message();
  // The same first message twice gets the same reply, and the handshake does not restart.
  ASSERT_TRUE(s.host_receives(first));
  ASSERT_TRUE(s.host_receives(first));
  ASSERT_EQ(s.to_controller.size(), 2u);
  EXPECT_EQ(s.to_controller[0], s.to_controller[1]);

  ControllerChannel other = *ControllerChannel::start(s.controller_key, context(), s.clock);
  // A different first message, from a second controller channel, is refused while the first
  // handshake is in progress.
  EXPECT_EQ(s.host_receives(*other.first_message()).error(), code::peer_record_invalid);
  // The handshake goes on with the first controller.
  auto answer = s.controller.answer(parse(s.to_controller[0]), {{s.host_key.public_key()}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(s.host_receives((*answer)[0]));
  ASSERT_TRUE(s.host_receives(first));  // still answerable in transport
  EXPECT_EQ(s.to_controller.back(), s.to_controller[0]);
}

TEST(PeerChannel, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string payload;
    std::string_view code;
  };
  const std::string empty_data = R"({"type":"secure_handshake","step":1,"data":""})";
  const std::string big = base64_encode(Bytes(257, 7));
  // Each refusal must leave the host handshaking at message 0 with nothing sent. Payloads that are
  // not a handshake object get encryption_required and malformed fields get record_invalid.
  // Decoded data of 0 or 257 bytes gets limit_exceeded, and 3 decoded bytes fail authentication.
  const Case cases[] = {
      {"unknown type", R"({"type":"hello","step":1,"data":"AA=="})",
       code::peer_encryption_required},
      {"not an object", R"([1])", code::peer_encryption_required},
      {"step 2", R"({"type":"secure_handshake","step":2,"data":"AA=="})",
       code::peer_record_invalid},
      {"step -1", R"({"type":"secure_handshake","step":-1,"data":"AA=="})",
       code::peer_record_invalid},
      {"step text", R"({"type":"secure_handshake","step":"1","data":"AA=="})",
       code::peer_record_invalid},
      {"bad base64", R"({"type":"secure_handshake","step":1,"data":"AA="})",
       code::peer_record_invalid},
      {"no data", R"({"type":"secure_handshake","step":1})", code::peer_record_invalid},
      {"data too long",
       R"({"type":"secure_handshake","step":1,"data":")" + std::string(66004, 'A') + "\"}",
       code::peer_record_invalid},
      {"empty message", empty_data, code::peer_limit_exceeded},
      {"257 bytes", R"({"type":"secure_handshake","step":1,"data":")" + big + "\"}",
       code::peer_limit_exceeded},
      {"too short", R"({"type":"secure_handshake","step":1,"data":"AAAA"})",
       code::peer_authentication_failed},
      {"record first", R"({"type":"secure_record","counter":"0","data":"AAAA"})",
       code::peer_verification_required},
  };
  Session s;
  for (const Case& c : cases) {
    EXPECT_EQ(s.host_receives(c.payload).error(), c.code) << c.name;
    EXPECT_EQ(s.host.state(), HostChannel::State::handshaking) << c.name;
    EXPECT_EQ(s.host.handshake()->message_index(), 0) << c.name;
  }
  EXPECT_TRUE(s.to_controller.empty());
  s.verify();  // none of it disturbed the channel
}

TEST(PeerChannel, NonEmptyPayloadIsRefusedAndRolledBack) {
  Session s;
  HandshakeChannel initiator = *start_controller_channel(s.controller_key, context());
  // A genuine first message carrying the two-byte payload is refused and rolled back to message 0,
  // so verify still succeeds afterwards.
  auto with_payload = initiator.noise_state().write_message(as_bytes("hi"));
  ASSERT_TRUE(with_payload);
  EXPECT_EQ(s.host.handle_handshake(1, *with_payload, s.trusted, s.send).error(),
            code::peer_record_invalid);
  EXPECT_EQ(s.host.handshake()->message_index(), 0);
  s.verify();
}

TEST(PeerChannel, EarlyThirdMessageConsumesTheHandshake) {
  // A third message before the first, of any length: a first message, 64 other bytes, and a
  // genuine third message of another pair.
  Session other;
  ASSERT_TRUE(other.host_receives(*other.controller.first_message()));
  const auto answer =
      other.controller.answer(parse(other.to_controller[0]), {{other.host_key.public_key()}});
  ASSERT_TRUE(answer);
  Bytes m3;
  ASSERT_TRUE(base64_decode_into(
      std::string_view(parse((*answer)[0]).as_object().at("data").as_string()), m3));
  ASSERT_EQ(m3.size(), 64u);

  Session first_session;
  const auto first = parse(*first_session.controller.first_message());
  Bytes m1;
  ASSERT_TRUE(base64_decode_into(std::string_view(first.as_object().at("data").as_string()), m1));

  // Unlike the step-1 refusals, a step-3 message that arrives first fails authentication and
  // leaves the host failed for good, so repeating it gets record_invalid.
  for (const Bytes& early : {m1, Bytes(64, 7), m3}) {
    Session s;
    EXPECT_EQ(s.host.handle_handshake(3, early, s.trusted, s.send).error(),
              code::peer_authentication_failed)
        << early.size();
    EXPECT_EQ(s.host.state(), HostChannel::State::failed);
    EXPECT_EQ(s.host.handle_handshake(3, early, s.trusted, s.send).error(),
              code::peer_record_invalid);
  }
}

TEST(PeerChannel, UntrustedControllerGetsNoConfirmation) {
  Session s;
  s.trusted = {KeyPair::generate().public_key()};
  ASSERT_TRUE(s.host_receives(*s.controller.first_message()));
  auto answer = s.controller.answer(parse(s.to_controller[0]), {{s.host_key.public_key()}});
  ASSERT_TRUE(answer);
  // The controller authenticates, but its key is not in trusted. The host therefore sends no
  // confirmation, to_controller keeps only the reply, and the host fails.
  EXPECT_EQ(s.host_receives((*answer)[0]).error(), code::peer_controller_not_trusted);
  EXPECT_EQ(s.to_controller.size(), 1u);
  EXPECT_EQ(s.host.state(), HostChannel::State::failed);
}

TEST(PeerChannel, FailedConfirmationSendDiscardsTheTransport) {
  Session s;
  ASSERT_TRUE(s.host_receives(*s.controller.first_message()));
  auto answer = s.controller.answer(parse(s.to_controller[0]), {{s.host_key.public_key()}});
  HostChannel::Send broken = [](const std::string&) -> Status {
    return fail(code::machine_network_unavailable);
  };
  // The send error is passed back unchanged, and the channel fails instead of keeping a transport
  // whose confirmation could not be sent.
  EXPECT_EQ(s.host.receive(parse((*answer)[0]), s.trusted, broken).error(),
            code::machine_network_unavailable);
  EXPECT_EQ(s.host.state(), HostChannel::State::failed);
}

TEST(PeerRecords, MessagesTravelInShuffledChunks) {
  Session s;
  s.verify();
  std::mt19937 rng(7);
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // Each chunk carries a body of up to 49152 bytes, so 49153 bytes need 2 chunks and 2097152 bytes
  // (2 MiB) need 43, since 42 chunks hold 2064384.
  for (const Case& c : {Case{1, 1}, Case{49152, 1}, Case{49153, 2}, Case{2097152, 43}}) {
    SecretBytes message(c.size);
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (auto [from, to] : {std::pair{&s.h(), &s.c()}, std::pair{&s.c(), &s.h()}}) {
      auto records = from->seal_message_bytes(message.view());
      ASSERT_TRUE(records);
      ASSERT_EQ(records->size(), c.chunks);
      // Chunks are opened in shuffled order in both directions. Only the last one opened completes
      // the message, and nothing stays partial afterwards.
      std::shuffle(records->begin(), records->end(), rng);
      std::optional<SecretBytes> delivered;
      for (std::size_t i = 0; i < records->size(); ++i) {
        const auto payload = parse_peer_payload(parse((*records)[i]));
        ASSERT_TRUE(payload);
        auto opened = to->open_record(payload->counter, payload->data);
        ASSERT_TRUE(opened) << opened.error().code();
        EXPECT_EQ(opened->has_value(), i + 1 == records->size());
        if (*opened) delivered = std::move(**opened);
      }
      ASSERT_TRUE(delivered);
      EXPECT_TRUE(*delivered == message);
      EXPECT_EQ(to->partial_messages(), 0u);
      EXPECT_EQ(to->partial_bytes(), 0u);
    }
  }
  // A message one byte over 2 MiB is refused, and so is an empty one.
  EXPECT_EQ(s.h().seal_message_bytes(SecretBytes(2097153).view()).error(),
            code::peer_limit_exceeded);
  EXPECT_EQ(s.h().seal_message_bytes({}).error(), code::peer_limit_exceeded);
}

TEST(PeerRecords, ApplicationMessageEnvelope) {
  Session s;
  s.verify();
  std::uint64_t host_sequence = 0;
  // seal_message advances the caller's sequence before using it, so a counter at 0 sends sequence
  // 1.
  auto records = s.h().seal_message(kSession, host_sequence, parse(R"({"type":"ping","n":1})"));
  ASSERT_TRUE(records);
  EXPECT_EQ(host_sequence, 1u);
  const auto payload = parse_peer_payload(parse(records->at(0)));
  auto opened = s.c().open_record(payload->counter, payload->data);
  ASSERT_TRUE(opened && *opened);
  // The envelope holds sessionId, sequence and payload, and this payload's members come out in the
  // order n, then type.
  EXPECT_EQ((*opened)->chars(),
            R"({"sessionId":")" + kSession + R"(","sequence":1,"payload":{"n":1,"type":"ping"}})");
  json::StrictParser parser;
  std::uint64_t last = 0;
  auto value = read_application_message((*opened)->view(), kSession, last, parser);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(last, 1u);
  // A sequence that is not above last is stale: the read returns an empty value and no error.
  EXPECT_FALSE(*read_application_message((*opened)->view(), kSession, last, parser));  // stale

  struct Case {
    std::string text;
    std::string_view code;  // empty: dropped without error
  };
  const std::string own = R"({"sessionId":")" + kSession + R"(",)";
  const Case cases[] = {
      // Stale (sequence 1 again): dropped whatever else the message holds or lacks.
      {own + R"("sequence":1})", ""},
      {R"({"sessionId":"other","sequence":1,"payload":1})", ""},
      {R"({"sequence":1})", ""},
      // Not stale: every member is checked.
      {own + R"("sequence":2})", code::peer_record_invalid},
      {R"([1])", code::peer_context_invalid},
      {"not json", code::peer_record_invalid},
      {R"({"sessionId":"other","sequence":2,"payload":1})", code::peer_context_invalid},
      {R"({"sequence":2,"payload":1})", code::peer_context_invalid},
      {R"({"sessionId":")" + kSession + R"(","sequence":0,"payload":1})",
       code::peer_record_invalid},
      {R"({"sessionId":")" + kSession + R"(","sequence":9007199254740992,"payload":1})",
       code::peer_record_invalid},
      {R"({"sessionId":")" + kSession + R"(","sequence":"2","payload":1})",
       code::peer_record_invalid},
  };
  // Dropped cases return an empty value and refused cases return an error. Once the message is not
  // stale, a sequence of 0, of 2^53, or given as text is refused.
  for (const Case& c : cases) {
    const auto read = read_application_message(as_bytes(c.text), kSession, last, parser);
    if (c.code.empty()) {
      EXPECT_TRUE(read && !*read) << c.text;
    } else {
      EXPECT_EQ(read.error(), c.code) << c.text;
    }
  }
  EXPECT_EQ(last, 1u);
  // A fresh sequence with a null payload is accepted and moves last to 2.
  EXPECT_TRUE(*read_application_message(as_bytes(own + R"("sequence":2,"payload":null})"), kSession,
                                        last, parser));
  EXPECT_EQ(last, 2u);
  std::uint64_t exhausted = kMaxSequence;
  // A sequence already at kMaxSequence cannot advance, so nothing is sealed.
  EXPECT_EQ(s.h().seal_message(kSession, exhausted, 1).error(), code::peer_limit_exceeded);
}

TEST(PeerRecords, CounterTextMustBeCanonical) {
  // Counters must be plain decimal, with no leading zero, sign, space or hex prefix.
  // 18446744073709551615 (2^64 - 1) is refused and 18446744073709551614 is accepted, so the
  // largest counter is one below the uint64 maximum.
  for (const char* bad : {"007", "+7", "-1", "", "+", "-", "18446744073709551615", "7 ", "0x1",
                          "18446744073709551616", "99999999999999999999"}) {
    EXPECT_FALSE(parse_counter(bad)) << bad;
  }
  EXPECT_EQ(parse_counter("18446744073709551614"), 18446744073709551614u);
  EXPECT_EQ(parse_counter("0"), 0u);
}

TEST(PeerRecords, RecordRefusalsLeaveTheChannelUnchanged) {
  Session s;
  s.verify();
  auto good = s.seal(chunk(1, 0, 1, 10));
  Bytes tampered = good.ciphertext;
  tampered[5] ^= 1;
  struct Case {
    const char* name;
    std::string counter;
    Bytes ciphertext;
    std::string_view code;
  };
  // Build the table with records sealed in order so every counter is distinct.
  std::vector<Case> table = {
      {"tampered", good.counter, tampered, code::peer_authentication_failed},
      {"other counter", "9", good.ciphertext, code::peer_authentication_failed},
      {"leading zero", "0" + good.counter, good.ciphertext, code::peer_record_invalid},
      {"17 bytes", good.counter, Bytes(17), code::peer_record_invalid},
      {"49191 bytes", good.counter, Bytes(49191), code::peer_record_invalid},
  };
  auto add = [&](const char* name, Bytes plaintext, std::string_view code) {
    auto r = s.seal(plaintext);
    table.push_back({name, r.counter, r.ciphertext, code});
  };
  // These plaintexts are sealed genuinely and fail only in the chunk checks: 22 bytes of 0x01,
  // format or kind 2, more than 43 chunks, zero chunks, an index not below the count, and a
  // non-last chunk shorter than the full 49152 bytes.
  add("22 bytes", Bytes(22, 1), code::peer_record_invalid);
  add(
      "format 2",
      [] {
        auto p = chunk(2, 0, 1, 5);
        p[0] = 2;
        return p;
      }(),
      code::peer_record_invalid);
  add("kind 2", chunk(2, 0, 1, 5, 0x02), code::peer_record_invalid);
  add("count 44", chunk(2, 0, 44, 49152), code::peer_limit_exceeded);
  add("count 0", chunk(2, 0, 0, 5), code::peer_limit_exceeded);
  add("index = count", chunk(2, 3, 3, 5), code::peer_limit_exceeded);
  add("short non-last", chunk(2, 0, 2, 49151), code::peer_limit_exceeded);
  for (const Case& c : table) {
    EXPECT_EQ(s.h().open_record(c.counter, c.ciphertext).error(), c.code) << c.name;
    // No refused record leaves a partial message behind.
    EXPECT_EQ(s.h().partial_messages(), 0u) << c.name;
  }
  // The genuine record is still accepted once, and every refused counter stays usable.
  auto opened = s.h().open_record(good.counter, good.ciphertext);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(s.h().open_record(good.counter, good.ciphertext).error(), code::peer_record_replayed);
}

TEST(PeerRecords, ReplayWindowEdges) {
  // After counter 5000 is opened, 904 is refused and 905 accepted, because the window holds the
  // highest counter and the 4095 below it: 5000 - 4095 = 905. With 10 as the highest, no counter
  // is out of range, so counter 0 is only checked to open once.
  for (auto [first, refused, accepted] : {std::tuple{5000u, 904u, 905u}, std::tuple{10u, 0u, 0u}}) {
    Session s;
    s.verify();
    std::vector<SealedRecord> records;
    for (unsigned i = 0; i <= first; ++i) records.push_back(s.seal(kConfirmation));
    ASSERT_TRUE(s.h().open_record(records[first].counter, records[first].ciphertext));
    if (refused != accepted) {
      EXPECT_EQ(s.h().open_record(records[refused].counter, records[refused].ciphertext).error(),
                code::peer_record_replayed);
    }
    EXPECT_TRUE(s.h().open_record(records[accepted].counter, records[accepted].ciphertext));
    EXPECT_EQ(s.h().open_record(records[accepted].counter, records[accepted].ciphertext).error(),
              code::peer_record_replayed);
    EXPECT_EQ(s.h().open_record(records[first].counter, records[first].ciphertext).error(),
              code::peer_record_replayed);
  }
}

TEST(PeerRecords, WindowSlidesAndForgetsOldSlots) {
  Session s;
  s.verify();
  std::vector<SealedRecord> records;
  for (unsigned i = 0; i < 4100 * 2; ++i) records.push_back(s.seal(kConfirmation));
  auto open = [&](unsigned n) {
    return s.h().open_record(records[n].counter, records[n].ciphertext);
  };
  ASSERT_TRUE(open(3));
  // 4099 - 3 = 4096 puts 3 below the window, while 4099 - 4 = 4095 keeps 4 inside it.
  ASSERT_TRUE(open(4099));  // 3 falls out of the window: refused as old, not as seen
  EXPECT_EQ(open(3).error(), code::peer_record_replayed);
  EXPECT_TRUE(open(4));
  ASSERT_TRUE(open(8190));  // the slot of 4 now stands for 4100, which was never seen
  EXPECT_TRUE(open(4100));
  // With 8190 as the highest, the window starts at 4095. Counter 4099 was already seen and 4094
  // lies one below the edge, and both are refused with the same code; 4095 was never opened.
  EXPECT_EQ(open(4099).error(), code::peer_record_replayed);
  EXPECT_EQ(open(4094).error(), code::peer_record_replayed);
  EXPECT_TRUE(open(4095));
}

TEST(PeerRecords, ChunksNeedBothConfirmations) {
  Session s;
  ASSERT_TRUE(s.host_receives(*s.controller.first_message()));
  auto answer = s.controller.answer(parse(s.to_controller[0]), {{s.host_key.public_key()}});
  ASSERT_TRUE(s.host_receives((*answer)[0]));
  // This record is sealed after the handshake's third message but before the controller's
  // confirmation reaches the host.
  auto early = s.seal(chunk(1, 0, 1, 5));
  EXPECT_EQ(s.h().open_record(early.counter, early.ciphertext).error(),
            code::peer_verification_required);
  EXPECT_EQ(s.h().seal_message_bytes(as_bytes("x")).error(), code::peer_verification_required);
  EXPECT_EQ(s.h().confirm_controller(s.trusted).error(), code::peer_record_invalid);
  ASSERT_TRUE(s.host_receives((*answer)[1]));
  EXPECT_TRUE(s.h().open_record(early.counter, early.ciphertext));  // the counter stayed free
}

TEST(PeerRecords, ReassemblyRules) {
  Session s;
  s.verify();
  auto open = [&](const Bytes& plaintext) {
    auto r = s.seal(plaintext);
    return s.h().open_record(r.counter, r.ciphertext);
  };
  ASSERT_TRUE(open(chunk(1, 0, 3, 49152)));
  EXPECT_EQ(open(chunk(1, 0, 3, 49152)).error(), code::peer_record_invalid);  // slot refilled
  EXPECT_EQ(open(chunk(1, 1, 4, 49152)).error(), code::peer_record_invalid);  // count differs
  // Only the first chunk of id 1 is held; the two refused chunks added nothing.
  EXPECT_EQ(s.h().partial_bytes(), 49152u);

  // A message may not exceed 2 MiB even with a full last chunk.
  for (std::size_t i = 0; i < 42; ++i) ASSERT_TRUE(open(chunk(2, i, 43, 49152)));
  // 42 full chunks hold 2064384 bytes. A full 43rd chunk would make 2113536, over 2097152, while
  // 32768 more reaches exactly 2 MiB.
  EXPECT_EQ(open(chunk(2, 42, 43, 49152)).error(), code::peer_limit_exceeded);
  auto done = open(chunk(2, 42, 43, 32768));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->size(), 2097152u);

  // 64 partial messages at once; the 65th is refused.
  for (std::uint8_t id = 10; id < 73; ++id) ASSERT_TRUE(open(chunk(id, 0, 2, 49152)));
  // Message 1 is still partial, so ids 10 to 72 bring the count to 64.
  EXPECT_EQ(s.h().partial_messages(), 64u);
  EXPECT_EQ(open(chunk(99, 0, 2, 49152)).error(), code::peer_limit_exceeded);

  // After 5 seconds they are purged at the next chunk; a late chunk starts a new message.
  s.clock.advance(seconds(5));
  ASSERT_TRUE(open(chunk(10, 1, 2, 7)));
  // The count is 1 afterwards: all 64 stale messages were dropped, and only this chunk's 7 bytes
  // are held.
  EXPECT_EQ(s.h().partial_messages(), 1u);
  EXPECT_EQ(s.h().partial_bytes(), 7u);
}

TEST(PeerRecords, AllPartialDataStaysWithinEightMebibytes) {
  Session s;
  s.verify();
  auto open = [&](const Bytes& plaintext) {
    auto r = s.seal(plaintext);
    return s.h().open_record(r.counter, r.ciphertext);
  };
  // Four messages of 42 full chunks hold 8257536 bytes, and two more chunks make 8355840. A third
  // chunk would reach 8404992, past 8388608 (8 MiB).
  for (std::uint8_t id = 1; id <= 4; ++id) {
    for (std::size_t i = 0; i < 42; ++i) ASSERT_TRUE(open(chunk(id, i, 43, 49152)));
  }
  ASSERT_TRUE(open(chunk(5, 0, 43, 49152)));
  ASSERT_TRUE(open(chunk(5, 1, 43, 49152)));
  EXPECT_EQ(open(chunk(5, 2, 43, 49152)).error(), code::peer_limit_exceeded);
  EXPECT_EQ(s.h().partial_bytes(), 4u * 42 * 49152 + 2 * 49152);
  // Completing one message frees its share.
  ASSERT_TRUE(*open(chunk(1, 42, 43, 100)));
  // Finishing message 1 released its 2064384 bytes, so the chunk refused before now fits.
  EXPECT_TRUE(open(chunk(5, 2, 43, 49152)));
}

}  // namespace
}  // namespace zelvo::peer
