/*
 * Carries the Noise handshake and the first trust confirmations between a host and a controller as
 * JSON payloads, then passes records to the SecureChannel that the finished handshake yields.
 * parse_peer_payload checks each incoming payload and splits it into a handshake step or a record.
 * HostChannel::receive routes handshake steps to handle_handshake and records to handle_record.
 * Neither channel ever holds a live handshake_ and a transport_ together, because a successful
 * final step resets the handshake before the transport is moved in. The host answers message 1
 * with message 2, and on message 3 it sends its confirmation; the controller writes message 1, and
 * answer reads message 2 and yields message 3 with the controller's confirmation.
 */
#include "peer/host_channel.hpp"

#include <algorithm>

#include "zelvo/common/codec.hpp"

namespace zelvo::peer {

Result<PeerPayload> parse_peer_payload(const json::Value& payload) {
  const json::Object* object = payload.if_object();
  // object is null for a non-object payload, so type stays null and the payload falls through to
  // the refusal below.
  const json::Value* type = object ? object->if_contains("type") : nullptr;
  PeerPayload out;
  if (type != nullptr && type->is_string() && type->as_string() == "secure_handshake") {
    out.type = PeerPayload::Type::handshake;
  } else if (type != nullptr && type->is_string() && type->as_string() == "secure_record") {
    out.type = PeerPayload::Type::record;
  } else {
    return fail(code::peer_encryption_required);
  }
  // object cannot be null here, because type is only non-null when object is.
  const json::Value* data = object->if_contains("data");
  // The text length is bounded before decoding, so an oversized data string is refused without
  // being decoded.
  if (data == nullptr || !data->is_string() || data->as_string().size() > kMaxDataText ||
      !base64_decode_into(std::string_view(data->as_string()), out.data)) {
    return fail(code::peer_record_invalid);
  }
  if (out.type == PeerPayload::Type::handshake) {
    const json::Value* step = object->if_contains("step");
    // A missing step and one that to_uint64 rejects both give nullopt; the step's value (1, 2 or
    // 3) is checked by the caller, not here.
    const auto value = step ? json::to_uint64(*step) : std::nullopt;
    if (!value) return fail(code::peer_record_invalid);
    out.step = *value;
  } else {
    const json::Value* counter = object->if_contains("counter");
    if (counter == nullptr || !counter->is_string() ||
        counter->as_string().size() > kMaxCounterText) {
      return fail(code::peer_record_invalid);
    }
    // The counter is kept as text; parse_counter later decides whether it is a canonical number.
    out.counter = std::string(counter->as_string());
  }
  return out;
}

std::string handshake_payload_json(std::uint64_t step, ByteView message) {
  std::string out;
  json::Writer writer(out);
  // Members are written in ascending key order, as record payloads are.
  writer.begin_object()
      .key("data")
      .string(base64_encode(message))
      .key("step")
      .uint64(step)
      .key("type")
      .string("secure_handshake")
      .end_object();
  return out;
}

Result<HostChannel> HostChannel::start(const noise::KeyPair& local_static,
                                       const SessionContext& context, Clock& clock) {
  // The two overloads differ only in how the host's static key is given; an error from
  // start_channel is passed through unchanged.
  auto handshake = start_channel(local_static, context);
  if (!handshake) return fail(handshake.error());
  return HostChannel(std::move(*handshake), clock);
}

Result<HostChannel> HostChannel::start(ByteView local_static_private, const SessionContext& context,
                                       Clock& clock) {
  auto handshake = start_channel(local_static_private, context);
  if (!handshake) return fail(handshake.error());
  return HostChannel(std::move(*handshake), clock);
}

HostChannel::State HostChannel::state() const noexcept {
  // failed means neither a handshake nor a transport is held, which is where a message 3 that did
  // not complete leaves the channel.
  if (transport_) return transport_->verified() ? State::verified : State::transport_unverified;
  return handshake_ ? State::handshaking : State::failed;
}

bool HostChannel::is_trusted(std::span<const noise::PublicKey> keys) const {
  // This is false while handshaking, since there is no transport and so no remote static key yet.
  return transport_ && transport_->is_trusted(keys);
}

Result<std::optional<SecretBytes>> HostChannel::receive(const json::Value& payload,
                                                        std::span<const noise::PublicKey> trusted,
                                                        const Send& send) {
  auto parsed = parse_peer_payload(payload);
  if (!parsed) return fail(parsed.error());
  if (parsed->type == PeerPayload::Type::record)
    return handle_record(parsed->counter, parsed->data);
  if (auto status = handle_handshake(parsed->step, parsed->data, trusted, send); !status) {
    return fail(status.error());
  }
  // A handshake step that succeeds never yields an application message; its answer, if any, has
  // already gone out through send.
  return std::optional<SecretBytes>();
}

Status HostChannel::handle_handshake(std::uint64_t step, ByteView message,
                                     std::span<const noise::PublicKey> trusted, const Send& send) {
  // Step 2 is the host's own message, so only 1 and 3 are accepted from the controller.
  if (step != 1 && step != 3) return fail(code::peer_record_invalid);
  // cache_ is only set after an answer was sent, so this branch serves retransmissions even after
  // the handshake has finished.
  if (step == 1 && cache_) {
    // A controller that lost our answer sends message 1 again: answer it without touching the
    // Noise state. Any other message 1 is refused.
    if (!std::equal(message.begin(), message.end(), cache_->first_message.begin(),
                    cache_->first_message.end())) {
      return fail(code::peer_record_invalid);
    }
    return send(cache_->answer);
  }
  if (!handshake_) return fail(code::peer_record_invalid);

  if (step == 1) {
    // This copies the handshake state before message 1 is read. If writing or sending the answer
    // fails, restoring the copy lets the controller's resent message 1 be read again from the
    // start.
    HandshakeChannel checkpoint = *handshake_;
    auto restore = [&](Error error) -> Status {
      handshake_ = std::move(checkpoint);
      return fail(std::move(error));
    };
    if (auto read = handshake_->read_handshake_message(message); !read) return read;
    auto answer_message = handshake_->write_handshake_message();
    if (!answer_message) return restore(answer_message.error());
    std::string answer = handshake_payload_json(2, *answer_message);
    if (auto sent = send(answer); !sent) return restore(sent.error());
    // The answer is cached only once send has succeeded, together with the exact bytes of message
    // 1, so a later repeat is compared byte for byte against them.
    cache_ = CachedAnswer{Bytes(message.begin(), message.end()), std::move(answer)};
    return {};
  }

  // Message 3 consumes the handshake whatever happens next.
  HandshakeChannel handshake = std::move(*handshake_);
  // Because the handshake is reset before any check, every failure below leaves the channel in the
  // failed state.
  handshake_.reset();
  // Before its turn a third message would be read as a first one, and fail with whatever that
  // read finds wrong with it; out of turn is an authentication failure whatever its length.
  if (handshake.message_index() != 2) return fail(code::peer_authentication_failed);
  if (auto read = handshake.read_handshake_message(message); !read) return read;
  auto transport = finish_handshake(std::move(handshake), *clock_);
  if (!transport) return fail(transport.error());
  auto confirmation = transport->confirm_controller(trusted);
  // Any confirmation failure is reported as peer_controller_not_trusted. The handshake is already
  // consumed, so the channel ends in the failed state.
  if (!confirmation) return fail(code::peer_controller_not_trusted);
  if (auto sent = send(record_payload_json(confirmation->counter, confirmation->ciphertext));
      !sent) {
    return sent;
  }
  // The transport is kept only once the host's confirmation has been sent; a send failure drops it
  // and leaves the channel failed.
  transport_ = std::move(*transport);
  return {};
}

Result<std::optional<SecretBytes>> HostChannel::handle_record(std::string_view counter,
                                                              ByteView ciphertext) {
  if (!transport_) return fail(code::peer_verification_required);
  // This repeats the length bound of parse_peer_payload because handle_record is public and can be
  // called directly.
  if (counter.size() > kMaxCounterText) return fail(code::peer_record_invalid);
  return transport_->open_record(counter, ciphertext);
}

Result<ControllerChannel> ControllerChannel::start(const noise::KeyPair& local_static,
                                                   const SessionContext& context, Clock& clock) {
  auto handshake = start_controller_channel(local_static, context);
  if (!handshake) return fail(handshake.error());
  return ControllerChannel(std::move(*handshake), clock);
}

Result<std::string> ControllerChannel::first_message() {
  // No handshake is held once answer has succeeded.
  if (!handshake_) return fail(code::peer_record_invalid);
  auto message = handshake_->write_handshake_message();
  if (!message) return fail(message.error());
  return handshake_payload_json(1, *message);
}

Result<std::vector<std::string>> ControllerChannel::answer(
    const json::Value& step2, std::span<const noise::PublicKey> trusted_hosts) {
  auto parsed = parse_peer_payload(step2);
  if (!parsed) return fail(parsed.error());
  if (parsed->type != PeerPayload::Type::handshake || parsed->step != 2 || !handshake_) {
    return fail(code::peer_record_invalid);
  }
  // This checkpoint is taken before message 2 is read; the transport and trust failures below
  // restore it.
  HandshakeChannel checkpoint = *handshake_;
  if (auto read = handshake_->read_handshake_message(parsed->data); !read)
    return fail(read.error());
  auto third = handshake_->write_handshake_message();
  // finish_handshake is reached only when message 3 was written. Otherwise the write error is
  // wrapped into a failed transport, which takes the same restoring path.
  auto transport = third ? finish_handshake(std::move(*handshake_), *clock_)
                         : Result<SecureChannel>(fail(third.error()));
  if (!transport) {
    handshake_ = std::move(checkpoint);
    return fail(transport.error());
  }
  // The controller confirms the host only if the host's static key is among trusted_hosts.
  // Refusing it rolls back the handshake and returns nothing to send.
  auto confirmation = transport->confirm_host(trusted_hosts);
  if (!confirmation) {
    handshake_ = std::move(checkpoint);
    return fail(code::peer_controller_not_trusted);
  }
  handshake_.reset();
  transport_ = std::move(*transport);
  // The order matters: the host must read message 3 and finish its handshake before it can open
  // the confirmation record.
  return std::vector<std::string>{
      handshake_payload_json(3, *third),
      record_payload_json(confirmation->counter, confirmation->ciphertext)};
}

Result<std::optional<SecretBytes>> ControllerChannel::receive(const json::Value& payload) {
  auto parsed = parse_peer_payload(payload);
  if (!parsed) return fail(parsed.error());
  // Handshake payloads are refused here, because the controller takes no handshake message after
  // message 2.
  if (parsed->type != PeerPayload::Type::record) return fail(code::peer_record_invalid);
  if (!transport_) return fail(code::peer_verification_required);
  return transport_->open_record(parsed->counter, parsed->data);
}

}  // namespace zelvo::peer
