// The host's secure channel for one session, as the session driver uses it: it takes every
// "secure_handshake" and "secure_record" payload the controller sends, answers the handshake,
// confirms the controller once the handshake has finished, and yields complete application
// messages. The controller's side of the same channel is `ControllerChannel`.
//
// States: handshaking (expecting message 1, then message 3), transport unverified (the host's
// confirmation was sent), verified (the controller's confirmation was opened). A byte-identical
// repeat of message 1 is answered from a cache in every state. Every refusal is one peer code; a
// failed call leaves the channel as it was, except that message 3 always consumes the handshake
// and that opening a record may purge stale partial messages.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "peer/handshake.hpp"
#include "peer/secure_channel.hpp"

namespace zelvo::peer {

// A session payload addressed to the channel, checked and decoded.
struct PeerPayload {
  enum class Type { handshake, record };
  Type type = Type::handshake;
  std::uint64_t step = 0;  // handshake: 1 or 3 from the controller, 2 from the host
  std::string counter;     // record: the counter text, not yet checked
  Bytes data;              // the decoded "data"
};

// "type" neither "secure_handshake" nor "secure_record": "peer_encryption_required". "data" not a
// string of at most 66000 characters of base64, a handshake "step" that is not a non-negative
// integer, or a record "counter" that is not a string of at most 20 characters:
Result<PeerPayload> parse_peer_payload(const json::Value& payload);

// {"data":base64,"step":N,"type":"secure_handshake"}
std::string handshake_payload_json(std::uint64_t step, ByteView message);

class HostChannel {
 public:
  enum class State { handshaking, transport_unverified, verified, failed };
  // Sends one payload object (JSON text) to the controller.
  using Send = std::function<Status(const std::string& payload_json)>;

  // `start_channel` for a session: responder, with the host's static key and the session context.
  static Result<HostChannel> start(const noise::KeyPair& local_static,
                                   const SessionContext& context, Clock& clock = real_clock());
  static Result<HostChannel> start(ByteView local_static_private, const SessionContext& context,
                                   Clock& clock = real_clock());

  State state() const noexcept;
  // For a channel whose handshake has finished: whether the controller's key is among `keys`.
  // A channel still in its handshake has no controller key and answers false.
  bool is_trusted(std::span<const noise::PublicKey> keys) const;
  HandshakeChannel* handshake() noexcept { return handshake_ ? &*handshake_ : nullptr; }
  SecureChannel* transport() noexcept { return transport_ ? &*transport_ : nullptr; }
  const SecureChannel* transport() const noexcept { return transport_ ? &*transport_ : nullptr; }

  // One payload from the controller. Returns a complete application message when a record
  // completed one. `trusted` is the session's copy of the trusted controller keys.
  Result<std::optional<SecretBytes>> receive(const json::Value& payload,
                                             std::span<const noise::PublicKey> trusted,
                                             const Send& send);
  Status handle_handshake(std::uint64_t step, ByteView message,
                          std::span<const noise::PublicKey> trusted, const Send& send);
  Result<std::optional<SecretBytes>> handle_record(std::string_view counter, ByteView ciphertext);

 private:
  HostChannel(HandshakeChannel handshake, Clock& clock)
      : handshake_(std::move(handshake)), clock_(&clock) {}

  struct CachedAnswer {
    Bytes first_message;
    std::string answer;
  };
  std::optional<HandshakeChannel> handshake_;
  std::optional<SecureChannel> transport_;
  std::optional<CachedAnswer> cache_;
  Clock* clock_;
};

// The controller's side: initiator. It writes message 1, reads the host's message 2 and answers
// with message 3 and its own trust confirmation of the host.
class ControllerChannel {
 public:
  static Result<ControllerChannel> start(const noise::KeyPair& local_static,
                                         const SessionContext& context,
                                         Clock& clock = real_clock());

  HandshakeChannel* handshake() noexcept { return handshake_ ? &*handshake_ : nullptr; }
  SecureChannel* transport() noexcept { return transport_ ? &*transport_ : nullptr; }

  // The "secure_handshake" step-1 payload.
  Result<std::string> first_message();
  // Reads the host's step-2 payload; returns the step-3 payload and the controller's confirmation
  // record payload, in sending order. The host's key must be among `trusted_hosts`
  // ("peer_controller_not_trusted" otherwise, nothing to send).
  Result<std::vector<std::string>> answer(const json::Value& step2,
                                          std::span<const noise::PublicKey> trusted_hosts);
  // A record payload from the host.
  Result<std::optional<SecretBytes>> receive(const json::Value& payload);

 private:
  ControllerChannel(HandshakeChannel handshake, Clock& clock)
      : handshake_(std::move(handshake)), clock_(&clock) {}
  std::optional<HandshakeChannel> handshake_;
  std::optional<SecureChannel> transport_;
  Clock* clock_;
};

}  // namespace zelvo::peer
