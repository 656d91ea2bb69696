// noise-vectors FILE...: replays every test vector for "Noise_XX_25519_ChaChaPoly_BLAKE2s" found
// in the given files (the cacophony JSON layout) through this Noise layer in both roles, and exits
// with 1 naming the first mismatch, or 0 when every vector matched (and at least one was found).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "noise/handshake_state.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::noise;

struct Mismatch {
  std::string what;
};

std::string read_file(const char* path, bool& ok) {
  // Binary mode keeps the bytes unchanged. ok reflects only whether the file could be opened.
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const json::Value* member(const json::Object& o, std::string_view key) {
  return o.if_contains(key);
}

std::optional<Bytes> hex_member(const json::Object& o, std::string_view key) {
  const json::Value* v = member(o, key);
  // A missing member or a non-string value gives nullopt. Otherwise the result is what hex_decode
  // returns.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return hex_decode(std::string_view(v->as_string()));
}

// Replays one vector; returns an empty string when it matched, else the mismatch.
std::string replay(const json::Object& vector) {
  const auto init_prologue = hex_member(vector, "init_prologue");
  const auto resp_prologue = hex_member(vector, "resp_prologue");
  const auto init_static = hex_member(vector, "init_static");
  const auto resp_static = hex_member(vector, "resp_static");
  const auto init_ephemeral = hex_member(vector, "init_ephemeral");
  const auto resp_ephemeral = hex_member(vector, "resp_ephemeral");
  const json::Value* messages = member(vector, "messages");
  // All six hex fields and a messages array are required. The handshake hash is optional and
  // checked only when present.
  if (!init_prologue || !resp_prologue || !init_static || !resp_static || !init_ephemeral ||
      !resp_ephemeral || messages == nullptr || !messages->is_array()) {
    return "vector lacks a key, prologue or its messages";
  }
  auto init_key = KeyPair::from_private(*init_static);
  auto resp_key = KeyPair::from_private(*resp_static);
  if (!init_key || !resp_key) return "static key refused";
  auto made_initiator = HandshakeState::create(Role::initiator, *init_key, *init_prologue);
  auto made_responder = HandshakeState::create(Role::responder, *resp_key, *resp_prologue);
  if (!made_initiator || !made_responder) return "handshake state not created";
  HandshakeState& initiator = *made_initiator;
  HandshakeState& responder = *made_responder;
  // Fixed ephemerals make both sides' output deterministic, so each ciphertext can be compared
  // byte for byte with the vector.
  initiator.set_fixed_ephemeral(SecretKey(*init_ephemeral));
  responder.set_fixed_ephemeral(SecretKey(*resp_ephemeral));

  std::optional<Transport> init_transport;
  std::optional<Transport> resp_transport;
  // Per-direction transport nonces start at 0 and advance after each transport message sent that
  // way.
  std::uint64_t init_sent = 0;
  std::uint64_t resp_sent = 0;
  std::size_t i = 0;
  for (const json::Value& m : messages->as_array()) {
    const std::string index = "message " + std::to_string(i);
    if (!m.is_object()) return index + ": not an object";
    const auto payload = hex_member(m.as_object(), "payload");
    const auto expected = hex_member(m.as_object(), "ciphertext");
    if (!payload || !expected) return index + ": payload or ciphertext missing";
    // Messages alternate starting with the initiator, both in the handshake and after it. For
    // example, message 3 comes from the responder.
    const bool from_initiator = i % 2 == 0;
    if (i < HandshakeState::kMessages) {
      HandshakeState& writer = from_initiator ? initiator : responder;
      HandshakeState& reader = from_initiator ? responder : initiator;
      // The writer must reproduce the vector's ciphertext, and the reader must open the vector's
      // bytes to the payload. Each handshake message therefore tests both roles.
      auto written = writer.write_message(*payload);
      if (!written) return index + ": write refused (" + written.error().code() + ")";
      if (*written != *expected) return index + ": ciphertext differs from the vector";
      auto read = reader.read_message(*expected);
      if (!read) return index + ": read refused (" + read.error().code() + ")";
      // The four-iterator std::equal also requires equal lengths.
      if (!std::equal(read->view().begin(), read->view().end(), payload->begin(), payload->end())) {
        return index + ": decrypted payload differs";
      }
      // This is reached once, after the third message (i == 2). Both states are consumed there and
      // never touched again, because every later message takes the transport branch.
      if (i + 1 == HandshakeState::kMessages) {
        if (const auto hash = hex_member(vector, "handshake_hash")) {
          const Hash& a = initiator.handshake_hash();
          const Hash& b = responder.handshake_hash();
          if (!std::equal(a.begin(), a.end(), hash->begin(), hash->end())) {
            return "initiator handshake hash differs";
          }
          // The initiator's hash has matched the vector, so comparing the responder's hash with it
          // is enough.
          if (a != b) return "responder handshake hash differs";
        }
        auto t1 = std::move(initiator).into_transport();
        auto t2 = std::move(responder).into_transport();
        if (!t1 || !t2) return "finished handshake refused to split";
        if (t1->remote_static != resp_key->public_key()) return "initiator learnt a wrong key";
        if (t2->remote_static != init_key->public_key()) return "responder learnt a wrong key";
        init_transport = std::move(*t1);
        resp_transport = std::move(*t2);
      }
    } else {
      if (!init_transport || !resp_transport) return index + ": transport before the handshake";
      Transport& writer = from_initiator ? *init_transport : *resp_transport;
      Transport& reader = from_initiator ? *resp_transport : *init_transport;
      std::uint64_t& nonce = from_initiator ? init_sent : resp_sent;
      Bytes sealed(payload->size() + kTagLen);
      // sealed is sized payload plus 16, as encrypt_at requires.
      if (!writer.send.encrypt_at(nonce, {}, *payload, sealed.data())) {
        return index + ": transport encryption refused";
      }
      if (sealed != *expected) return index + ": transport ciphertext differs from the vector";
      Bytes opened(payload->size());
      // The vector's ciphertext, not the locally sealed copy, is what the reader must open.
      if (!reader.receive.decrypt_at(nonce, {}, *expected, opened.data()) || opened != *payload) {
        return index + ": transport decryption differs";
      }
      ++nonce;
    }
    ++i;
  }
  // A vector ending before message 3 never reached the transport checks, so it is reported rather
  // than passed.
  if (i < HandshakeState::kMessages) return "vector ends before the handshake does";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: noise-vectors FILE...\n", stderr);
    // Exit 2 is for usage only. An unreadable file, a bad format, a mismatch or no matching vector
    // exit with 1.
    return 2;
  }
  int replayed = 0;
  for (int a = 1; a < argc; ++a) {
    bool ok = false;
    const std::string text = read_file(argv[a], ok);
    if (!ok) {
      std::fprintf(stderr, "%s: cannot be read\n", argv[a]);
      return 1;
    }
    // A parse failure, a non-object document and a missing or non-array "vectors" member all give
    // the same message.
    const auto doc = json::parse_strict(text);
    const json::Value* vectors =
        doc && doc->is_object() ? doc->as_object().if_contains("vectors") : nullptr;
    if (vectors == nullptr || !vectors->is_array()) {
      std::fprintf(stderr, "%s: not a vector file\n", argv[a]);
      return 1;
    }
    // n counts every entry, skipped ones too, so n - 1 is the vector's zero-based position in the
    // file's array.
    std::size_t n = 0;
    for (const json::Value& v : vectors->as_array()) {
      ++n;
      // Non-object entries and other protocol names are skipped without a message.
      if (!v.is_object()) continue;
      const json::Value* name = v.as_object().if_contains("protocol_name");
      if (name == nullptr || !name->is_string() || name->as_string() != kProtocolName) continue;
      // Pre-shared-key variants are another protocol.
      for (const char* psks : {"init_psks", "resp_psks"}) {
        const json::Value* p = v.as_object().if_contains(psks);
        // A psks member that is present and either not an array or non-empty skips the vector; an
        // empty array is accepted. goto jumps past the outer loop body from inside the inner loop.
        if (p != nullptr && (!p->is_array() || !p->as_array().empty())) goto next;
      }
      // The first mismatch stops the whole run.
      if (const std::string mismatch = replay(v.as_object()); !mismatch.empty()) {
        std::fprintf(stderr, "%s: vector %zu: %s\n", argv[a], n - 1, mismatch.c_str());
        return 1;
      }
      ++replayed;
    next:;
    }
  }
  // A run that matched nothing fails, so files holding only other protocols cannot pass.
  if (replayed == 0) {
    std::fputs("no vector for Noise_XX_25519_ChaChaPoly_BLAKE2s found\n", stderr);
    return 1;
  }
  std::printf("%d vectors matched\n", replayed);
  return 0;
}
