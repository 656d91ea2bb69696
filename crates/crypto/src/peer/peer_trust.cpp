/*
 * Creates, parses, checks and writes the machine's peer trust record, and turns its hex texts into
 * keys. parse_machine_peers validates the whole JSON record before it yields anything, reusing
 * decode_private_key for the key check. serialize_machine_peers writes the record back with the
 * private key lower-cased. normalize_controllers prepares a replacement controller list, and
 * summarize derives the public key that is reported with the list. Buffers that held private key
 * text or bytes are wiped on the way out.
 */
#include "peer/peer_trust.hpp"

#include <algorithm>
#include <optional>

#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::peer {
namespace {

// Every refusal in this file reports this one code, whatever the cause.
constexpr std::string_view kRefused = code::machine_storage_protection_required;

bool is_hex_key_text(std::string_view text) {
  // The text must be exactly twice kKeyLen characters, each a hex digit of either case. Length is
  // checked first, so all_of never scans text of the wrong length.
  return text.size() == 2 * noise::kKeyLen && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

MachinePeers new_machine_peers() {
  noise::SecretKey key;
  // X25519 takes any 32 random bytes as a private key; an all-zero draw is not a key we store.
  do {
    // The key is redrawn until at least one byte is non-zero, so it passes decode_private_key's
    // all-zero check when read back.
    random_fill(key.span());
  } while (std::all_of(key.data(), key.data() + key.size(), [](std::uint8_t b) { return b == 0; }));
  std::string text = hex_encode(key.view());
  MachinePeers peers;
  peers.private_key = SecretString(std::move(text));
  return peers;
}

Result<noise::SecretKey> decode_private_key(std::string_view text) {
  std::optional<Bytes> bytes = hex_decode(text);
  if (!bytes) return fail(kRefused);
  // A key must be exactly kKeyLen bytes with at least one non-zero byte; text that hex_decode
  // cannot decode has already failed above.
  const bool ok = bytes->size() == noise::kKeyLen &&
                  std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
  noise::SecretKey key;
  if (ok) key.assign(*bytes);
  // The decoded bytes are wiped whether or not they form a key, before either return.
  wipe(*bytes);
  if (!ok) return fail(kRefused);
  return key;
}

Result<ControllerKeys> decode_controller_keys(std::span<const std::string> texts) {
  ControllerKeys keys;
  keys.reserve(texts.size());
  for (const std::string& text : texts) {
    // Length and alphabet are checked before decoding. One bad entry fails the whole list, with no
    // partial result.
    if (!is_hex_key_text(text)) return fail(kRefused);
    const auto bytes = hex_decode(text);
    if (!bytes || bytes->size() != noise::kKeyLen) return fail(kRefused);
    noise::PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

Result<std::vector<std::string>> normalize_controllers(std::span<const std::string> texts) {
  // The cap applies before duplicates are removed, so 17 entries are refused even if they would
  // collapse to fewer.
  if (texts.size() > kMaxTrustedControllers) return fail(kRefused);
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (!is_hex_key_text(text)) return fail(kRefused);
    std::string lower = text;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(lower));
  }
  // Sorting after lower-casing makes entries that differ only in case equal and adjacent, so
  // unique drops them; for example, 64 'B' and 64 'b' become one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<MachinePeers> parse_machine_peers(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(kRefused);
  // The parsed tree holds a copy of the private key text: wipe it on every way out.
  struct KeyTextWipe {
    json::Value& tree;
    ~KeyTextWipe() {
      if (auto* object = tree.if_object()) {
        if (auto* key = object->if_contains("privateKey"); key != nullptr && key->is_string())
          wipe(key->as_string().data(), key->as_string().size());
      }
    }
  } key_text_wipe{*value};
  auto fields = json::Fields::of(*value, kRefused);
  if (!fields || !fields->only({"version", "privateKey", "controllers"})) return fail(kRefused);
  const auto version = fields->uint64("version");
  const auto private_key = fields->string("privateKey");
  const auto controllers = fields->array("controllers");
  MachinePeers peers;
  const bool ok = [&] {
    if (!version || *version != kMachinePeersVersion || !private_key || !controllers) return false;
    if ((*controllers)->size() > kMaxTrustedControllers) return false;
    // Controllers are kept as read, in their order and case, with duplicates included.
    for (const json::Value& c : **controllers) {
      if (!c.is_string() || !is_hex_key_text(std::string_view(c.as_string()))) return false;
      peers.controllers.emplace_back(c.as_string());
    }
    // The key is only checked here; the record keeps the original text, and the decoded key is
    // discarded.
    if (!decode_private_key(*private_key)) return false;
    peers.private_key = SecretString(std::string(*private_key));
    return true;
  }();
  if (!ok) return fail(kRefused);
  return peers;
}

SecretString serialize_machine_peers(const MachinePeers& peers) {
  std::string out;
  // Each controller adds 67 characters: 64 digits, two quotes and a comma.
  out.reserve(160 + 67 * peers.controllers.size());
  json::Writer writer(out);
  writer.begin_object().key("version").uint64(peers.version).key("privateKey");
  // The key is written in lower case whatever case it was read in; hex digits need no escaping,
  // so the letters between the quotes are exactly the key's.
  const std::size_t key_start = out.size();
  writer.string(peers.private_key.view());
  // Only the characters the writer added for the key are lowered; for a 64-digit key these are the
  // digits and the two quotes.
  for (std::size_t i = key_start; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  writer.key("controllers").begin_array();
  for (const std::string& c : peers.controllers) writer.string(c);
  writer.end_array().end_object();
  return SecretString(std::move(out));
}

Result<PeerTrustSummary> summarize(const MachinePeers& peers) {
  auto key = decode_private_key(peers.private_key.view());
  if (!key) return fail(key.error());
  auto public_key = noise::public_key_of(key->view());
  if (!public_key) return fail(kRefused);
  // The public key is hex-encoded, and the controller list is copied as stored, not normalised.
  return PeerTrustSummary{hex_encode(*public_key), peers.controllers};
}

std::string summary_json(const PeerTrustSummary& summary) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("controllers").begin_array();
  for (const std::string& c : summary.controllers) writer.string(c);
  writer.end_array().key("publicKey").string(summary.public_key).end_object();
  return out;
}

}  // namespace zelvo::peer
