// The signaling connection: a WebSocket to the server, opened with a one-time ticket and
// authenticated, over which the server relays the controllers' messages and the host sends its
// session envelopes.
//
// Threads: the thread that opens the connection does all sends and the close; one receive thread
// per connection does all receives. They share exactly two things: the closed flag (changed only
// by an atomic exchange, so the WebSocket is closed once) and the inbound queue (receive thread to
// driver).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "machine_http/server_client.hpp"
#include "platform/http.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::machine_http {

inline constexpr std::size_t kSignalingReceiveBufferBytes = 16384;
inline constexpr std::size_t kMaxSignalingMessageBytes = 2'097'152;
// Messages waiting for the driver, counted by the memory their parsed values hold
// (`json::footprint`, several times the text for small arrays) plus a fixed cost per message for
// its place in the queue: a sender that outruns the driver ends the connection instead of holding
// the service's memory.
inline constexpr std::size_t kMaxQueuedSignalingBytes = 64u << 20;
inline constexpr std::size_t kQueuedMessageCost = 64;
inline constexpr Duration kSignalingMessageAssemblyLimit = seconds(3);
inline constexpr Duration kAuthenticatedWait = seconds(3);
inline constexpr std::uint64_t kMaxEnvelopeSequence = 9'007'199'254'740'991;  // 2^53 - 1

// Parsed messages from the receive thread (the only sender) to the driver (the only receiver).
// The receive thread never blocks on it; the driver takes values without blocking.
class InboundQueue {
 public:
  struct Empty {};
  struct Disconnected {};
  using Taken = std::variant<json::Value, Empty, Disconnected>;

  // False once the receiver is gone, or when the value would take what the queue holds past
  // kMaxQueuedSignalingBytes. Its cost is its footprint plus kQueuedMessageCost.
  bool push(json::Value value);
  // The sender's end is dropped: the receiver sees the queue disconnected after the last value.
  void disconnect_sender();
  void disconnect_receiver();

  Taken try_take();
  // Waits until a value arrives, the queue is disconnected, or `deadline` passes on `clock`.
  Taken take_until(Clock& clock, Instant deadline);

 private:
  struct Queued {
    json::Value value;
    std::size_t held_bytes;
  };
  json::Value pop_front_locked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Queued> values_;
  std::size_t queued_bytes_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Shared by the driver thread and the receive thread.
class SignalingConnection {
 public:
  explicit SignalingConnection(platform::WebSocket socket) : socket_(std::move(socket)) {}

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Sets the closed flag; whoever sets it first closes the WebSocket. True for that caller.
  bool close_once() noexcept;

  platform::WebSocketState& socket() noexcept { return *socket_; }

 private:
  platform::WebSocket socket_;
  std::atomic<bool> closed_{false};
};

// What `open_signaling_connection` hands to its caller: the connection, its receive thread and
// the receiving end of the inbound queue. Destroying it closes the connection.
class Signaling {
 public:
  Signaling(std::shared_ptr<SignalingConnection> connection, std::shared_ptr<InboundQueue> queue,
            std::thread receiver);
  ~Signaling();
  Signaling(const Signaling&) = delete;
  Signaling& operator=(const Signaling&) = delete;

  SignalingConnection& connection() noexcept { return *connection_; }
  bool closed() const noexcept { return connection_->closed(); }
  InboundQueue::Taken try_take() { return queue_->try_take(); }
  InboundQueue::Taken take_until(Clock& clock, Instant deadline) {
    return queue_->take_until(clock, deadline);
  }

 private:
  friend void close_signaling_connection(Signaling& signaling);
  std::shared_ptr<SignalingConnection> connection_;
  std::shared_ptr<InboundQueue> queue_;
  std::thread receiver_;
};

struct OpenedSignaling {
  std::unique_ptr<Signaling> signaling;
  json::Value authenticated;  // the first message, unchanged
};

// Ticket, upgrade, receive thread, "authenticate", and the first message within 3 seconds.
// `clock` must outlive the connection: the receive thread measures message assembly with it.
Result<OpenedSignaling> open_signaling_connection(ServerSession& server,
                                                  std::string_view access_token,
                                                  Clock& clock = real_clock());

// One JSON value as one text message. A failed send closes the connection.
Status send_signaling_message(SignalingConnection& connection, const json::Value& value);

// {"payload", "sequence", "sessionId"} with the next value of `sequence`, which is shared by all
// sessions of the connection. `payload` must be an object. The sequence is left unchanged when it
// has reached 2^53 - 1 (the last value that can be sent).
Status send_session_envelope(SignalingConnection& connection, std::uint64_t& sequence,
                             std::string_view session_id, const json::Value& payload);

// The same with the payload already written as the JSON text of one object (keys ascending), as the
// secure channel produces its record payloads: the frame path does not parse them back into a tree.
Status send_session_envelope_text(SignalingConnection& connection, std::uint64_t& sequence,
                                  std::string_view session_id, std::string_view payload_json);

// Sets the closed flag (closing the WebSocket if nobody has), waits for the receive thread to end.
void close_signaling_connection(Signaling& signaling);

// The receive thread's loop, for a connection whose WebSocket is already open. Returns when the
// connection is closed (by either side) or a message breaks the rules.
void run_signaling_receiver(SignalingConnection& connection, InboundQueue& queue, Clock& clock);

}  // namespace zelvo::machine_http
