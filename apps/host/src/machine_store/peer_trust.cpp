#include "machine_store/peer_trust.hpp"

#include <optional>

#include "machine_store/protected_file.hpp"

namespace zelvo::machine_store {
namespace {

std::unexpected<Error> refuse() {
  return fail(code::machine_storage_protection_required);
}

// Loads or creates the record, applies `controllers` when given, writes it back and summarises.
Result<peer::PeerTrustSummary> store(const std::vector<std::string>* controllers) {
  const auto exists = protected_file_exists(kPeerTrustFile);
  if (!exists) return refuse();
  peer::MachinePeers peers;
  if (*exists) {
    auto loaded = load_peer_trust();
    if (!loaded) return refuse();
    peers = std::move(*loaded);
  } else {
    peers = peer::new_machine_peers();
  }
  if (controllers != nullptr) peers.controllers = *controllers;

  const SecretString plaintext = peer::serialize_machine_peers(peers);
  // A record that could not be read back would lock every controller out: refuse it while the
  // previous one is still in place.
  const auto sealed = sealed_file_size(as_bytes(plaintext.view()));
  if (!sealed || *sealed > kPeerTrustSizeLimit) return refuse();
  if (!write_protected_file(kPeerTrustFile, as_bytes(plaintext.view()))) return refuse();
  auto summary = peer::summarize(peers);
  if (!summary) return refuse();
  return summary;
}

}  // namespace

Result<peer::MachinePeers> load_peer_trust() {
  auto plaintext = read_protected_file(kPeerTrustFile, kPeerTrustSizeLimit);
  if (!plaintext) return refuse();
  auto peers = peer::parse_machine_peers(plaintext->chars());
  plaintext->clear();
  if (!peers) return refuse();
  return peers;
}

Result<peer::PeerTrustSummary> ensure_peer_trust() {
  return store(nullptr);
}

Result<peer::PeerTrustSummary> replace_trusted_controllers(
    std::span<const std::string> controllers) {
  auto normalised = peer::normalize_controllers(controllers);
  if (!normalised) return refuse();
  return store(&*normalised);
}

}  // namespace zelvo::machine_store
