// The peer trust record `MachinePeers`: the host's static X25519 private key and the controller
// keys the machine trusts, as sealed JSON, and its decoded forms. Pure code: reading and writing
// the protected file is the machine store's part.
//
// Every refusal here is "machine_storage_protection_required": a record that does not meet these
// rules is never used or repaired.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "noise/primitives.hpp"
#include "peer/secure_channel.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::peer {

inline constexpr std::uint64_t kMachinePeersVersion = 1;
inline constexpr std::size_t kMaxTrustedControllers = 16;

struct MachinePeers {
  std::uint64_t version = kMachinePeersVersion;
  SecretString private_key;              // 64 hex digits (lower case when written)
  std::vector<std::string> controllers;  // 64 hex digits each, in the record's order
};

// A new record: version 1, a fresh private key from the system random generator, no controllers.
MachinePeers new_machine_peers();

// Strict: an object with exactly "version", "privateKey" and "controllers", each once; version 1;
// a private key that decodes to 32 bytes not all zero; at most 16 controllers of exactly 64 hex
// digits each (either case, duplicates allowed: normalising is the replacement's job).
Result<MachinePeers> parse_machine_peers(std::string_view json);
// Compact JSON with members in the order version, privateKey, controllers.
SecretString serialize_machine_peers(const MachinePeers& peers);

// Hex text (either case, an even count) to 32 bytes; another length or an all-zero key refused.
Result<noise::SecretKey> decode_private_key(std::string_view text);
// Every controller text to 32 bytes, in order; the first failure fails the list.
Result<ControllerKeys> decode_controller_keys(std::span<const std::string> texts);
// A list given for replacement: at most 16 entries of exactly 64 hex digits; lower-cased, sorted
// in ascending byte order, duplicates removed.
Result<std::vector<std::string>> normalize_controllers(std::span<const std::string> texts);

// What the desktop application is told: the public key (computed from the private key, 64
// lower-case hex digits) and the stored controller list.
struct PeerTrustSummary {
  std::string public_key;
  std::vector<std::string> controllers;
};
Result<PeerTrustSummary> summarize(const MachinePeers& peers);
// {"publicKey":...,"controllers":[...]}
std::string summary_json(const PeerTrustSummary& summary);

}  // namespace zelvo::peer
