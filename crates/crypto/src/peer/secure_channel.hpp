// The transport form of a peer channel: sealed records with explicit decimal counters, the replay
// window, the chunking of application messages into records and their reassembly, and the two-byte
// trust confirmations that open the channel for application messages.
//
// A refused record leaves nothing behind (its counter may still be accepted later); the only state
// a failing `open_record` may change is the purge of partial messages 5 seconds old. Reassembly
// memory is bounded: at most 64 partial messages, 2 MiB each, 8 MiB in all.
//
// One channel belongs to one session and is used by one thread.
#pragma once

#include <bitset>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "noise/handshake_state.hpp"
#include "peer/context.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::peer {

inline constexpr std::size_t kChunkHeader = 22;
inline constexpr std::size_t kMaxChunkData = 49152;
inline constexpr std::size_t kMaxRecordPlaintext = kChunkHeader + kMaxChunkData;
inline constexpr std::size_t kMinRecordCiphertext = 2 + noise::kTagLen;
inline constexpr std::size_t kMaxRecordCiphertext = kMaxRecordPlaintext + noise::kTagLen;
inline constexpr std::size_t kMaxMessage = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxChunks = 43;
inline constexpr std::uint64_t kReplayWindow = 4096;
inline constexpr std::size_t kMaxPartialMessages = 64;
inline constexpr std::size_t kMaxPartialBytes = 8 * 1024 * 1024;
inline constexpr Duration kPartialLifetime = seconds(5);
inline constexpr std::size_t kMaxCounterText = 20;
inline constexpr std::size_t kMaxDataText = 66000;
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;
// The plaintext of a trust confirmation.
inline constexpr std::uint8_t kConfirmation[2] = {0x01, 0x00};

using ControllerKeys = std::vector<noise::PublicKey>;

struct SealedRecord {
  std::string counter;  // canonical decimal text of the nonce
  Bytes ciphertext;     // including the 16-byte tag
};

// The canonical decimal text of an unsigned 64-bit counter below 2^64 - 1: digits only, no sign,
// no leading zeros. nullopt for anything else ("007", "+7", "-1", "", "18446744073709551615").
std::optional<std::uint64_t> parse_counter(std::string_view text);

// {"counter":...,"data":base64,"type":"secure_record"}, keys in ascending order.
std::string record_payload_json(std::string_view counter, ByteView ciphertext);
void append_record_payload_json(std::string& out, std::uint64_t counter, ByteView ciphertext);

class SecureChannel {
 public:
  SecureChannel(noise::Transport transport, Clock& clock);

  noise::Role role() const noexcept { return role_; }
  const noise::PublicKey& remote_static() const noexcept { return remote_static_; }
  const noise::Hash& handshake_hash() const noexcept { return handshake_hash_; }
  const std::string& verification_code() const noexcept { return verification_code_; }
  bool local_confirmed() const noexcept { return local_confirmed_; }
  bool peer_confirmed() const noexcept { return peer_confirmed_; }
  bool verified() const noexcept { return local_confirmed_ && peer_confirmed_; }
  std::uint64_t send_counter() const noexcept { return send_counter_; }
  std::size_t partial_messages() const noexcept { return partials_.size(); }
  std::size_t partial_bytes() const noexcept { return partial_bytes_; }

  // Whether the peer's static key is among `keys` (byte-for-byte), without side effects.
  bool is_trusted(std::span<const noise::PublicKey> keys) const;

  // The host's trust confirmation: the controller's key must be among `keys` (else
  // "peer_controller_not_trusted"); a second confirmation is "peer_record_invalid". Seals 01 00
  // and sets the local confirmation flag.
  Result<SealedRecord> confirm_controller(std::span<const noise::PublicKey> keys);
  // The controller's confirmation of the host, by the same rules.
  Result<SealedRecord> confirm_host(std::span<const noise::PublicKey> keys) {
    return confirm_controller(keys);
  }

  // Seals one record under the send counter, which then advances. Counter at 2^64 - 1:
  // "peer_limit_exceeded"; a plaintext the transport cannot take: "peer_authentication_failed".
  Result<SealedRecord> seal_record(ByteView plaintext);

  // Builds the application message {"sessionId","sequence","payload"} with the next secure
  // sequence, cuts it into chunks and seals each; returns the record payload objects as JSON text
  // in chunk order. Needs both confirmations ("peer_verification_required"). `sequence` advances
  // only on success.
  Result<std::vector<std::string>> seal_message(std::string_view session_id,
                                                std::uint64_t& sequence,
                                                const json::Value& payload);
  // The same for an application message already serialised (1 byte to 2 MiB).
  Result<std::vector<std::string>> seal_message_bytes(ByteView message);

  // Checks, decrypts and files one record. Returns the complete application message bytes when
  // this record completed one, nothing otherwise (a confirmation, or a chunk of an incomplete
  // message).
  Result<std::optional<SecretBytes>> open_record(std::string_view counter, ByteView ciphertext);

 private:
  struct Partial {
    std::vector<SecretBytes> slots;  // chunk data; empty while missing
    std::uint16_t count = 0;
    std::size_t filled = 0;
    Instant created{};
    std::size_t total = 0;
  };

  Status check_replay(std::uint64_t counter) const;
  void accept_counter(std::uint64_t counter);
  void purge();
  Result<std::optional<SecretBytes>> file_chunk(SecretBytes plaintext);

  noise::Role role_;
  noise::CipherState send_;
  noise::CipherState receive_;
  noise::Hash handshake_hash_;
  noise::PublicKey remote_static_;
  std::string verification_code_;
  Clock* clock_;

  std::uint64_t send_counter_ = 0;
  bool any_accepted_ = false;
  std::uint64_t highest_ = 0;
  // Accepted counters inside the window, indexed by counter mod 4096.
  std::bitset<kReplayWindow> accepted_;

  std::map<Identifier, Partial> partials_;
  std::size_t partial_bytes_ = 0;

  bool local_confirmed_ = false;
  bool peer_confirmed_ = false;

  Bytes seal_buffer_;
};

// The session driver's reading of a complete application message: it must be JSON
// ("peer_record_invalid" otherwise). A message whose "sequence" is an integer from 1 to 2^53 - 1
// but not above `last_sequence` is stale: it is dropped (nullopt, no error) before any other member
// is looked at, so a stale message is never an error, whatever else it holds or lacks. Any other
// message must carry the session's "sessionId" ("peer_context_invalid" otherwise), a "sequence"
// from 1 to 2^53 - 1 and a "payload" ("peer_record_invalid" otherwise); its sequence becomes the
// last one and its "payload" is returned.
Result<std::optional<json::Value>> read_application_message(ByteView message,
                                                            std::string_view session_id,
                                                            std::uint64_t& last_sequence,
                                                            json::StrictParser& parser);

}  // namespace zelvo::peer
