// The peer trust record in the machine data directory: the protected file "peer-trust.dpapi"
// holding `MachinePeers` (the host's static key and the trusted controller keys). The record's
// rules are in crates/crypto (peer/peer_trust.hpp); this is its storage. Every failure is
// "machine_storage_protection_required"; a record that cannot be loaded is never repaired or
// replaced here.
#pragma once

#include <span>
#include <string>

#include "peer/peer_trust.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_store {

// Reads, unseals, parses and checks the record; a missing file is a failure.
Result<peer::MachinePeers> load_peer_trust();
// Creates the record (a new key pair, no controllers) when the file is absent, otherwise loads
// it; writes it back in either case and returns the summary.
Result<peer::PeerTrustSummary> ensure_peer_trust();
// As `ensure_peer_trust`, with the controller list replaced by the normalised `controllers` (at
// most 16 keys of 64 hex digits; lower-cased, sorted, duplicates removed). An invalid list writes
// nothing.
Result<peer::PeerTrustSummary> replace_trusted_controllers(
    std::span<const std::string> controllers);

}  // namespace zelvo::machine_store
