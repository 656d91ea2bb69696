/*
 * Implements the transport half of the peer channel: counter-numbered encrypted records and their
 * JSON form, trust confirmation, message chunking and reassembly, and replay protection. A sender
 * seals a message into chunks, each a record under the next send counter. On the receiving side,
 * open_record parses the counter, rejects replays through check_replay and decrypts. It then
 * either notes a peer confirmation or files the chunk among partial messages until every chunk of
 * that message id has arrived. accept_counter is called only once a record has passed every check,
 * so a refused record does not use up its counter. read_application_message then parses a
 * reassembled message and enforces its session id and increasing sequence.
 */
#include "peer/secure_channel.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "peer/handshake.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::peer {
namespace {

// The largest counter is never sealed or accepted: the sealing functions stop before it, and
// parse_counter refuses it.
constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint8_t kFormat = 0x01;
constexpr std::uint8_t kMessageChunk = 0x01;
// The transport takes at most 65535 - 16 bytes of plaintext.
constexpr std::size_t kMaxTransportPlaintext = noise::kMaxMessageLen - noise::kTagLen;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // This clamps at the maximum instead of wrapping, so counter plus window near 2^64 still
  // compares correctly.
  return a > kMaxCounter - b ? kMaxCounter : a + b;
}

std::string counter_text(std::uint64_t n) {
  // 24 bytes hold the 20 digits of the largest uint64.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

void append_record_json(std::string& out, std::string_view counter, ByteView ciphertext) {
  // Written by hand rather than through json::Writer so that the base64 text is produced in
  // place: the three members are fixed and need no escaping.
  out.reserve(out.size() + 48 + counter.size() + base64_encoded_size(ciphertext.size()));
  out.append(R"({"counter":")");
  out.append(counter);
  out.append(R"(","data":")");
  base64_encode_append(ciphertext, out);
  out.append(R"(","type":"secure_record"})");
}

}  // namespace

std::optional<std::uint64_t> parse_counter(std::string_view text) {
  // Only the canonical spelling is accepted, so that one record cannot be replayed under a second
  // spelling of its counter.
  if (text.empty() || text.size() > kMaxCounterText) return std::nullopt;
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  // For example, "0" passes but "007" fails.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  // 2^64 - 1 is refused, so no accepted counter can equal the value the sender never uses.
  if (value == kMaxCounter) return std::nullopt;
  return value;
}

std::string record_payload_json(std::string_view counter, ByteView ciphertext) {
  std::string out;
  append_record_json(out, counter, ciphertext);
  return out;
}

void append_record_payload_json(std::string& out, std::uint64_t counter, ByteView ciphertext) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, counter);
  // Produces the same JSON as record_payload_json, with the counter written as decimal text
  // straight from the number.
  append_record_json(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), ciphertext);
}

SecureChannel::SecureChannel(noise::Transport transport, Clock& clock)
    : role_(transport.role),
      send_(std::move(transport.send)),
      receive_(std::move(transport.receive)),
      handshake_hash_(transport.handshake_hash),
      remote_static_(transport.remote_static),
      verification_code_(peer::verification_code(transport.handshake_hash)),
      clock_(&clock) {}

// Compares the handshake's remote static key with each trusted key in turn.
bool SecureChannel::is_trusted(std::span<const noise::PublicKey> keys) const {
  return std::find(keys.begin(), keys.end(), remote_static_) != keys.end();
}

Result<SealedRecord> SecureChannel::confirm_controller(std::span<const noise::PublicKey> keys) {
  if (!is_trusted(keys)) return fail(code::peer_controller_not_trusted);
  // A second confirmation is refused, so each side seals at most one.
  if (local_confirmed_) return fail(code::peer_record_invalid);
  auto record = seal_record(kConfirmation);
  if (!record) return fail(record.error());
  local_confirmed_ = true;
  return record;
}

Result<SealedRecord> SecureChannel::seal_record(ByteView plaintext) {
  if (send_counter_ == kMaxCounter) return fail(code::peer_limit_exceeded);
  if (plaintext.size() > kMaxTransportPlaintext) return fail(code::peer_authentication_failed);
  // The ciphertext buffer is the plaintext length plus the tag length.
  SealedRecord record{counter_text(send_counter_), Bytes(plaintext.size() + noise::kTagLen)};
  if (!send_.encrypt_at(send_counter_, {}, plaintext, record.ciphertext.data())) {
    return fail(code::peer_authentication_failed);
  }
  // The counter advances only after encryption succeeds.
  ++send_counter_;
  return record;
}

Result<std::vector<std::string>> SecureChannel::seal_message_bytes(ByteView message) {
  if (!verified()) return fail(code::peer_verification_required);
  if (message.empty() || message.size() > kMaxMessage) return fail(code::peer_limit_exceeded);
  // This is ceiling division: a message of 2 * kMaxChunkData + 1 bytes gives 3 chunks.
  const std::size_t count = (message.size() + kMaxChunkData - 1) / kMaxChunkData;
  // Every chunk needs a counter below 2^64 - 1; check them all before sealing the first so a
  // message is never cut short.
  if (kMaxCounter - send_counter_ < count) return fail(code::peer_limit_exceeded);

  const Identifier id = Uuid::generate_v4().octets();
  seal_buffer_.resize(kMaxRecordPlaintext + noise::kTagLen);
  SecretBytes plaintext(kMaxRecordPlaintext);
  // The chunk header is a format byte, a kind byte, a 16-byte message id, the chunk index at bytes
  // 18-19 and the chunk count at 20-21, both big-endian. Only the index changes between chunks.
  plaintext[0] = kFormat;
  plaintext[1] = kMessageChunk;
  std::copy(id.begin(), id.end(), plaintext.data() + 2);
  plaintext[20] = static_cast<std::uint8_t>(count >> 8);
  plaintext[21] = static_cast<std::uint8_t>(count);

  // One JSON record is produced per chunk, in counter order; the receiver reassembles them by
  // index, not by arrival.
  std::vector<std::string> records(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * kMaxChunkData;
    const std::size_t size = std::min(kMaxChunkData, message.size() - offset);
    plaintext[18] = static_cast<std::uint8_t>(index >> 8);
    plaintext[19] = static_cast<std::uint8_t>(index);
    // The last chunk may be shorter; only kChunkHeader + size bytes are sealed, so older bytes
    // left beyond it in the buffer are not sent.
    std::memcpy(plaintext.data() + kChunkHeader, message.data() + offset, size);
    const ByteView chunk = plaintext.view().first(kChunkHeader + size);
    const ByteView sealed(seal_buffer_.data(), chunk.size() + noise::kTagLen);
    // A failure here leaves the counters already used consumed: a nonce is never used twice.
    if (!send_.encrypt_at(send_counter_, {}, chunk, seal_buffer_.data())) {
      return fail(code::peer_authentication_failed);
    }
    append_record_payload_json(records[index], send_counter_, sealed);
    ++send_counter_;
  }
  return records;
}

Result<std::vector<std::string>> SecureChannel::seal_message(std::string_view session_id,
                                                             std::uint64_t& sequence,
                                                             const json::Value& payload) {
  if (!verified()) return fail(code::peer_verification_required);
  // Sequences start at 1 and stay at most kMaxSequence, which is the range
  // read_application_message accepts.
  if (sequence >= kMaxSequence) return fail(code::peer_limit_exceeded);
  const std::uint64_t next = sequence + 1;
  std::string text;
  json::Writer writer(text);
  writer.begin_object()
      .key("sessionId")
      .string(session_id)
      .key("sequence")
      .uint64(next)
      .key("payload")
      .value(payload, json::KeyOrder::ascending)
      .end_object();
  auto records = seal_message_bytes(as_bytes(text));
  wipe(text);
  // The caller's sequence moves forward only if sealing succeeded, so a failed call can be retried
  // under the same number.
  if (records) sequence = next;
  return records;
}

Status SecureChannel::check_replay(std::uint64_t counter) const {
  // Any counter above the highest accepted one is new, and so is every counter before the first
  // acceptance.
  if (!any_accepted_ || counter > highest_) return {};
  // Counters kReplayWindow or more below the highest are refused without a lookup, since their
  // slots now hold newer counters.
  if (saturating_add(counter, kReplayWindow) <= highest_) return fail(code::peer_record_replayed);
  // Inside the window, the bit for counter mod kReplayWindow records whether that exact counter
  // was accepted.
  if (accepted_.test(counter % kReplayWindow)) return fail(code::peer_record_replayed);
  return {};
}

void SecureChannel::accept_counter(std::uint64_t counter) {
  if (!any_accepted_) {
    any_accepted_ = true;
    highest_ = counter;
    accepted_.reset();
  } else if (counter > highest_) {
    // The slots of the counters the window moves past held counters that now fall below it.
    if (counter - highest_ >= kReplayWindow) {
      // A jump of a full window or more leaves every slot's counter out of range.
      accepted_.reset();
    } else {
      // For example, when the highest counter moves from 10 to 13, the slots for 11 and 12 are
      // cleared because they held 11 and 12 minus the window; slot 13 is set below.
      for (std::uint64_t g = highest_ + 1; g < counter; ++g) accepted_.reset(g % kReplayWindow);
    }
    highest_ = counter;
  }
  accepted_.set(counter % kReplayWindow);
}

void SecureChannel::purge() {
  const Instant now = clock_->now();
  // partial_bytes_ is rebuilt from the surviving entries rather than adjusted.
  partial_bytes_ = 0;
  for (auto it = partials_.begin(); it != partials_.end();) {
    if (now - it->second.created >= kPartialLifetime) {
      it = partials_.erase(it);
    } else {
      partial_bytes_ += it->second.total;
      ++it;
    }
  }
}

Result<std::optional<SecretBytes>> SecureChannel::open_record(std::string_view counter_text,
                                                              ByteView ciphertext) {
  const auto counter = parse_counter(counter_text);
  if (!counter) return fail(code::peer_record_invalid);
  // The length is bounded before any decryption work.
  if (ciphertext.size() < kMinRecordCiphertext || ciphertext.size() > kMaxRecordCiphertext) {
    return fail(code::peer_record_invalid);
  }
  if (auto fresh = check_replay(*counter); !fresh) return fail(fresh.error());
  // The header and the data are decrypted into separate buffers: the data is filed (or
  // delivered) as it is, without another copy.
  const std::size_t body = ciphertext.size() - noise::kTagLen;
  // A body shorter than the header decrypts only its own bytes into header, and the rest of header
  // stays zero.
  const std::size_t head_size = std::min(body, kChunkHeader);
  std::uint8_t header[kChunkHeader] = {};
  SecretBytes data(body - head_size);
  if (!receive_.decrypt_at(*counter, {}, ciphertext, head_size, header, data.data())) {
    return fail(code::peer_authentication_failed);
  }
  // A two-byte body equal to kConfirmation is the peer's confirmation. It is accepted even before
  // the channel is verified, and it yields no message.
  if (body == 2 && header[0] == kConfirmation[0] && header[1] == kConfirmation[1]) {
    peer_confirmed_ = true;
    accept_counter(*counter);
    return std::optional<SecretBytes>();
  }
  if (!verified()) return fail(code::peer_verification_required);
  // A chunk needs the full header and at least one data byte.
  if (body < kChunkHeader + 1 || header[0] != kFormat || header[1] != kMessageChunk) {
    return fail(code::peer_record_invalid);
  }
  const std::size_t index = std::size_t{header[18]} << 8 | header[19];
  const std::size_t count = std::size_t{header[20]} << 8 | header[21];
  const std::size_t size = data.size();
  if (count > kMaxChunks || index >= count) return fail(code::peer_limit_exceeded);
  // Every chunk except the last must carry exactly kMaxChunkData bytes, as the sender cuts them.
  if (size != kMaxChunkData && index + 1 < count) return fail(code::peer_limit_exceeded);

  // Expired partial messages are dropped before the limits are measured, so they do not count
  // against them.
  purge();
  Identifier id;
  std::copy_n(header + 2, id.size(), id.begin());
  auto it = partials_.find(id);
  if (it == partials_.end()) {
    if (partials_.size() >= kMaxPartialMessages) return fail(code::peer_limit_exceeded);
  } else {
    // A chunk must agree with its message's count and may not fill an index twice.
    if (it->second.count != count) return fail(code::peer_record_invalid);
    if (!it->second.slots[index].empty()) return fail(code::peer_record_invalid);
  }
  const std::size_t entry_total = it == partials_.end() ? 0 : it->second.total;
  if (entry_total + size > kMaxMessage || partial_bytes_ + size > kMaxPartialBytes) {
    return fail(code::peer_limit_exceeded);
  }
  // Every check has passed: from here on the record is accepted.
  accept_counter(*counter);
  // A one-chunk message is delivered without being filed.
  if (count == 1) return std::optional<SecretBytes>(std::move(data));
  if (it == partials_.end()) {
    Partial entry;
    entry.slots.resize(count);
    entry.count = static_cast<std::uint16_t>(count);
    entry.created = clock_->now();
    it = partials_.emplace(id, std::move(entry)).first;
  }
  Partial& entry = it->second;
  entry.slots[index] = std::move(data);
  ++entry.filled;
  entry.total += size;
  partial_bytes_ += size;
  // While the message is incomplete, the chunk is filed and nothing is returned.
  if (entry.filled < entry.count) return std::optional<SecretBytes>();

  SecretBytes message(entry.total);
  std::size_t at = 0;
  // Slots are joined in index order, whatever order the chunks arrived in.
  for (const SecretBytes& slot : entry.slots) {
    std::memcpy(message.data() + at, slot.data(), slot.size());
    at += slot.size();
  }
  // The completed message's bytes leave the partial total together with its entry.
  partial_bytes_ -= entry.total;
  partials_.erase(it);
  return std::optional<SecretBytes>(std::move(message));
}

Result<std::optional<json::Value>> read_application_message(ByteView message,
                                                            std::string_view session_id,
                                                            std::uint64_t& last_sequence,
                                                            json::StrictParser& parser) {
  // A message that does not parse is refused as an invalid record.
  auto value = parser.parse(as_chars(message));
  if (!value) return fail(code::peer_record_invalid);
  json::Object* object = value->if_object();
  const json::Value* seq = object ? object->if_contains("sequence") : nullptr;
  const auto sequence = seq ? json::to_uint64(*seq) : std::nullopt;
  // Sequence 0, a non-integer, or a value above kMaxSequence counts as out of range.
  const bool in_range = sequence && *sequence >= 1 && *sequence <= kMaxSequence;
  // A stale message is dropped before anything else in it is looked at: nothing in it will be
  // acted upon, so a member it lacks or a foreign session id cannot end the session.
  if (in_range && *sequence <= last_sequence) return std::optional<json::Value>();
  // For example, with last_sequence at 5, a message with sequence 3 returns empty even with a
  // wrong session id, while sequence 6 with a wrong id fails with peer_context_invalid.
  const json::Value* sid = object ? object->if_contains("sessionId") : nullptr;
  if (sid == nullptr || !sid->is_string() || sid->as_string() != session_id) {
    return fail(code::peer_context_invalid);
  }
  // The range is checked after the session id, so a foreign session is reported as such even when
  // its sequence is also bad.
  if (!in_range) return fail(code::peer_record_invalid);
  json::Value* payload = object->if_contains("payload");
  if (payload == nullptr) return fail(code::peer_record_invalid);
  // last_sequence is updated only on delivery, so sequences may skip numbers but never go back.
  last_sequence = *sequence;
  return std::optional<json::Value>(std::move(*payload));
}

}  // namespace zelvo::peer
