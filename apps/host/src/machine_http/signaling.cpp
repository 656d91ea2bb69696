/*
 * Opens an authenticated WebSocket to the server and carries JSON messages both ways.
 * open_signaling_connection fetches a one-time ticket, upgrades a request to a WebSocket, starts a
 * thread running run_signaling_receiver, sends "authenticate" and expects "authenticated" as the
 * first queued value. The receive thread joins fragments, parses them and pushes values into an
 * InboundQueue that the driver drains; the send functions write from the driver's side. The atomic
 * closed flag and the queue are the only shared state, and closing must come before joining the
 * receive thread, because closing is what ends a receive waiting on a silent server.
 */
#include "machine_http/signaling.hpp"

#include <array>
#include <string>
#include <system_error>
#include <vector>

namespace zelvo::machine_http {

namespace {
// Every failure here reports this one code; only a refused ticket request passes its own error
// through.
constexpr std::string_view kNetwork = code::machine_network_unavailable;
}  // namespace

bool InboundQueue::push(json::Value value) {
  // Measured before the lock: the walk over a large tree need not hold up the driver.
  const std::size_t held_bytes = json::footprint(value) + kQueuedMessageCost;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    // Compared against what is left under the ceiling so the sum cannot overflow; queued_bytes_
    // never exceeds the ceiling, so the subtraction does not wrap. With 63 MiB queued, a value
    // costing 2 MiB finds only 1 MiB left and is refused.
    if (held_bytes > kMaxQueuedSignalingBytes - queued_bytes_) return false;
    values_.push_back({std::move(value), held_bytes});
    queued_bytes_ += held_bytes;
  }
  // Notified after the lock is released, so a woken driver does not at once block on the mutex.
  cv_.notify_all();
  return true;
}

void InboundQueue::disconnect_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

void InboundQueue::disconnect_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // Nothing will take these values any more, so they are freed now, and every later push fails,
  // which ends the receive thread.
  values_.clear();
  queued_bytes_ = 0;
}

// The caller holds mutex_ and has checked that values_ is not empty.
json::Value InboundQueue::pop_front_locked() {
  json::Value value = std::move(values_.front().value);
  queued_bytes_ -= values_.front().held_bytes;
  values_.pop_front();
  return value;
}

InboundQueue::Taken InboundQueue::try_take() {
  std::lock_guard lock(mutex_);
  // Values are checked before the disconnect, so everything pushed before the sender left is still
  // delivered.
  if (!values_.empty()) return pop_front_locked();
  if (sender_gone_) return Disconnected{};
  return Empty{};
}

InboundQueue::Taken InboundQueue::take_until(Clock& clock, Instant deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!values_.empty()) return pop_front_locked();
    if (sender_gone_) return Disconnected{};
    // Checked before each wait and again after every wake-up, so a spurious wake-up or a clock
    // moved past the deadline both end the loop.
    if (clock.now() >= deadline) return Empty{};
    clock.wait_until(lock, cv_, deadline);
  }
}

bool SignalingConnection::close_once() noexcept {
  // Only the first caller sees false from the exchange, so the driver and the receive thread
  // racing to close shut the WebSocket once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  platform::websocket_close(*socket_);
  return true;
}

Signaling::Signaling(std::shared_ptr<SignalingConnection> connection,
                     std::shared_ptr<InboundQueue> queue, std::thread receiver)
    : connection_(std::move(connection)),
      queue_(std::move(queue)),
      receiver_(std::move(receiver)) {}

Signaling::~Signaling() {
  // Any error return that drops a Signaling closes the socket and joins the receive thread here.
  close_signaling_connection(*this);
}

void close_signaling_connection(Signaling& signaling) {
  signaling.connection_->close_once();
  // Closing twice is harmless: close_once does nothing the second time and a joined thread is no
  // longer joinable.
  if (signaling.receiver_.joinable()) signaling.receiver_.join();
  // Only after the join, so no push can race with the queue being emptied.
  signaling.queue_->disconnect_receiver();
}

void run_signaling_receiver(SignalingConnection& connection, InboundQueue& queue, Clock& clock) {
  std::vector<std::uint8_t> buffer(kSignalingReceiveBufferBytes);
  std::string assembly;
  Instant message_start{};
  json::StrictParser parser;
  using Type = platform::WebSocketBufferType;
  while (!connection.closed()) {
    const auto received = platform::websocket_receive(connection.socket(), buffer);
    if (!received) break;
    // A binary frame, or anything else that is not text, ends the connection.
    if (received->type != Type::utf8_message && received->type != Type::utf8_fragment) break;
    // Timed from the first fragment, so the 3-second limit covers the whole message: a first
    // fragment at 0 s and a last at 3.001 s break.
    if (assembly.empty()) message_start = clock.now();
    // Checked before appending, so the assembly never exceeds the limit; exactly 2,097,152 bytes
    // passes, one more fails.
    if (assembly.size() + received->bytes > kMaxSignalingMessageBytes) break;
    if (clock.now() - message_start > kSignalingMessageAssemblyLimit) break;
    assembly.append(reinterpret_cast<const char*>(buffer.data()), received->bytes);
    if (received->type == Type::utf8_fragment) continue;
    auto value = parser.parse(assembly);
    if (!value) break;
    // Cleared only after a successful parse; an empty assembly marks the start of the next
    // message.
    assembly.clear();
    // A full queue or a departed driver ends the connection instead of dropping a message.
    if (!queue.push(std::move(*value))) break;
  }
  // The close comes before the queue's disconnect, so the closed flag can be seen before
  // Disconnected.
  connection.close_once();
  queue.disconnect_sender();
}

namespace {
// One text message on the socket; a failed send closes the connection so later sends fail at once.
Status send_text(SignalingConnection& connection, std::string_view text) {
  // Too long a text is refused without closing the connection.
  if (text.size() > kMaxSignalingMessageBytes) return fail(kNetwork);
  if (!platform::websocket_send(connection.socket(), platform::WebSocketBufferType::utf8_message,
                                as_bytes(text))) {
    connection.close_once();
    return fail(kNetwork);
  }
  return {};
}
}  // namespace

Status send_signaling_message(SignalingConnection& connection, const json::Value& value) {
  if (connection.closed()) return fail(kNetwork);
  std::string text;
  text.reserve(128);
  json::Writer(text).value(value, json::KeyOrder::ascending);
  return send_text(connection, text);
}

Status send_session_envelope(SignalingConnection& connection, std::uint64_t& sequence,
                             std::string_view session_id, const json::Value& payload) {
  // Checked before the increment, so the last value sent is 2^53 - 1 and a refused call leaves
  // `sequence` unchanged.
  if (!payload.is_object() || sequence >= kMaxEnvelopeSequence) return fail(kNetwork);
  ++sequence;
  // Written directly in ascending key order, so a large payload is not copied into a new tree.
  if (connection.closed()) return fail(kNetwork);
  std::string text;
  text.reserve(64 + session_id.size());
  json::Writer writer(text);
  writer.begin_object().key("payload").value(payload, json::KeyOrder::ascending);
  writer.key("sequence").uint64(sequence).key("sessionId").string(session_id).end_object();
  return send_text(connection, text);
}

Status send_session_envelope_text(SignalingConnection& connection, std::uint64_t& sequence,
                                  std::string_view session_id, std::string_view payload_json) {
  // Only the opening brace is checked; the text is inserted as it stands by raw().
  if (payload_json.empty() || payload_json.front() != '{' || sequence >= kMaxEnvelopeSequence)
    return fail(kNetwork);
  if (connection.closed()) return fail(kNetwork);
  ++sequence;
  std::string text;
  text.reserve(payload_json.size() + 64 + session_id.size());
  json::Writer writer(text);
  writer.begin_object().key("payload").raw(payload_json);
  writer.key("sequence").uint64(sequence).key("sessionId").string(session_id).end_object();
  return send_text(connection, text);
}

Result<OpenedSignaling> open_signaling_connection(ServerSession& server,
                                                  std::string_view access_token, Clock& clock) {
  const json::Value empty = json::Object();
  auto ticket_answer = send_json_request(*server.connection, "POST", "/v2/signaling-ticket",
                                         access_token, &empty, clock);
  // A refused ticket request keeps its own code, such as session_revoked.
  if (!ticket_answer) return fail(ticket_answer.error());
  json::Value* ticket =
      ticket_answer->is_object() ? ticket_answer->get_object().if_contains("ticket") : nullptr;
  if (ticket == nullptr || !ticket->is_string()) return fail(kNetwork);
  // The ticket admits one connection: no copy of it outlives this call.
  struct TicketWipe {
    boost::json::string& text;
    // The destructor wipes the ticket on every return path below.
    ~TicketWipe() { wipe(text.data(), text.size()); }
  } ticket_wipe{ticket->get_string()};

  platform::WebSocket socket;
  {
    auto request = open_server_request(*server.connection, "GET", "/v2/signaling", std::nullopt);
    if (!request) return fail(request.error());
    if (!platform::http_set_request_option(**request, platform::kWinHttpOptionUpgradeToWebSocket,
                                           std::nullopt))
      return fail(kNetwork);
    const auto status = send_server_request(**request, std::nullopt, {});
    // Only 101 Switching Protocols counts; 200 or 403 fail.
    if (!status || *status != 101) return fail(kNetwork);
    socket = platform::http_websocket_complete_upgrade(**request);
    if (!socket) return fail(kNetwork);
  }
  if (!platform::websocket_set_option(*socket, platform::kWinHttpOptionReceiveTimeout, 0))
    return fail(kNetwork);  // destroying the handle closes it

  auto connection = std::make_shared<SignalingConnection>(std::move(socket));
  auto queue = std::make_shared<InboundQueue>();
  std::thread receiver;
  try {
    // The thread holds its own shared pointers to the connection and queue; `clock` is held by
    // reference.
    receiver = std::thread(
        [connection, queue, &clock] { run_signaling_receiver(*connection, *queue, clock); });
  } catch (const std::system_error&) {
    connection->close_once();
    return fail(kNetwork);
  }
  auto signaling = std::make_unique<Signaling>(connection, queue, std::move(receiver));

  // {"ticket":…,"type":"authenticate"}, keys ascending, in a buffer sized for the worst escaping
  // so that it never grows and leaves a copy of the ticket behind.
  const std::string_view ticket_text(ticket->get_string().data(), ticket->get_string().size());
  std::string authenticate;
  authenticate.reserve(64 + 6 * ticket_text.size());
  json::Writer(authenticate)
      .begin_object()
      .key("ticket")
      .string(ticket_text)
      .key("type")
      .string("authenticate")
      .end_object();
  // The 3 seconds count from the moment "authenticate" leaves.
  const Instant deadline = clock.now() + kAuthenticatedWait;
  // A connection the receive thread already closed is not sent to.
  const bool sent = !connection->closed() && send_text(*connection, authenticate).has_value();
  wipe(authenticate);
  if (!sent) return fail(kNetwork);  // `signaling` closes and joins on the way out

  auto first = signaling->take_until(clock, deadline);
  auto* value = std::get_if<json::Value>(&first);
  // A message that is taken after the deadline came too late as well.
  if (value == nullptr || clock.now() > deadline || !value->is_object()) return fail(kNetwork);
  const json::Value* type = value->get_object().if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "authenticated")
    return fail(kNetwork);
  // The first message is taken off the queue, so the driver does not see it again.
  return OpenedSignaling{std::move(signaling), std::move(*value)};
}

}  // namespace zelvo::machine_http
