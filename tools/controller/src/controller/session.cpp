/*
 * Runs one controller session with a host through the server: it asks for a grant over HTTPS,
 * opens the signaling WebSocket, performs the secure handshake with the host, then loops in short
 * slices that run scripted actions, pings and progress reports until a stop, the run time, an end
 * or an error. Runner holds all session state; run() calls start() once, then pass() repeatedly,
 * and each pass renews the lease when due, acts for the current phase, then polls the socket and
 * hands every inbound envelope down through handle_message, handle_payload and handle_application.
 * Every event and the final summary go out as one-line JSON through the print callback.
 */
#include "controller/session.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <fstream>
#include <memory>

#include "controller/key_file.hpp"
#include "peer/context.hpp"
#include "peer/host_channel.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::controller {

namespace {

// Each pass polls the socket for at most this long, so the timers for renewal, actions, pings and
// progress are checked about this often even when nothing arrives.
constexpr Duration kSlice = milliseconds(10);
// Gap between repeated first messages while the host has not answered the handshake.
constexpr Duration kResendFirstMessage = seconds(1);
// Used only in run() at teardown; the flush comes before the close so queued acknowledgements
// still go out.
constexpr Duration kFlushTimeout = seconds(1);
constexpr Duration kCloseTimeout = seconds(2);
// Displays whose frames are kept and counted one by one; a host naming more is not followed.
constexpr std::size_t kMaxDisplays = 16;
// Pings still waiting for a pong; once full, the oldest is dropped, and a pong that arrives for it
// later is ignored.
constexpr std::size_t kMaxPendingPings = 64;
// 2^53 - 1, the largest integer an IEEE double holds exactly; relay sequences above it are dropped
// as not envelopes.
constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;

// The message that relays one payload to the host.
std::string envelope(std::string_view payload_json) {
  std::string out;
  // 12 is the length of the `{"payload":` prefix (11) plus the closing brace, so the string
  // allocates once; the payload is inserted verbatim and must already be JSON.
  out.reserve(payload_json.size() + 12);
  out.append(R"({"payload":)").append(payload_json).push_back('}');
  return out;
}

// `value` rounded to a multiple of 1 / `per_unit`.
double rounded(double value, double per_unit) {
  // For example rounded(12.34567, 1000) is round(12345.67) / 1000 = 12.346, keeping three
  // decimals.
  return std::round(value * per_unit) / per_unit;
}

double to_ms(Duration d) {
  // A double count of milliseconds keeps the sub-millisecond fraction that a round-trip time
  // needs.
  return std::chrono::duration<double, std::milli>(d).count();
}

// Null when the value is not an object or lacks the key, so callers can chain lookups without
// checking types first.
const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The view points into `value`, so it stays valid only while that JSON value lives.
std::optional<std::string_view> string_member(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

bool write_file_atomically(const std::filesystem::path& path, ByteView bytes) {
  // The bytes go to a ".tmp" sibling first, so the saved file is replaced by one rename instead of
  // being rewritten in place.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed write or flush is reported before any rename happens.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) std::filesystem::remove(temporary, ec);
  return !ec;
}

class Runner {
 public:
  // Uses the clock given in the options when set, otherwise real_clock(); every deadline and
  // round-trip time is read from this one clock.
  Runner(const RunOptions& options, const Print& print)
      : o_(options), print_(print), clock_(options.clock ? *options.clock : real_clock()) {}

  Summary run();

 private:
  // Phases advance in order: handshake (first message sent, waiting for the host), confirming (our
  // answer sent, waiting for the transport to verify), verified, and done, which ends the run
  // loop.
  enum class Phase { handshake, confirming, verified, done };
  struct Display {
    std::string file;  // the file name its frames are saved under
    Bytes latest;      // the latest JPEG
    bool dirty = false;
  };

  Status start();
  Status pass();
  Status handle_message(std::string_view text);
  Status handle_payload(const json::Value& payload);
  Status handle_application(const json::Value& payload);
  void on_frame(const json::Value& payload);
  Status on_verified(Instant now);
  Status send_payload(json::Object payload);
  Status run_action(const Action& action);
  Status send_ping();
  Status send_input(json::Object event);
  Status send_profile(std::string_view name, std::optional<std::string> display);
  Status renew(Instant now);
  void note_ended();
  void progress(Instant now);
  void save_frames();
  void end_grant();
  void emit(const std::string& line) { print_(line); }
  void emit_event(std::string_view event, std::string_view key, const json::Value& value);

  // Held by reference: the options and the print callback must outlive the Runner, as they do
  // inside run_session.
  const RunOptions& o_;
  const Print& print_;
  Clock& clock_;
  Summary s_;

  Phase phase_ = Phase::handshake;
  std::string grant_id_;
  std::optional<peer::ControllerChannel> channel_;
  std::unique_ptr<WssClient> ws_;
  std::string first_message_;
  json::StrictParser envelope_parser_;
  json::StrictParser message_parser_;
  // Only an envelope with a larger sequence is accepted; gaps are allowed.
  std::uint64_t last_envelope_ = 0;  // relay sequence of the host's envelopes
  // Handed to read_application_message for each opened record and echoed as frameSequence in every
  // frame_ack.
  std::uint64_t last_received_ = 0;  // secure sequence of the host's application messages
  std::uint64_t sent_sequence_ = 0;  // secure sequence of ours

  Instant next_first_message_{};
  // One deadline covers both the handshake and the confirming phase.
  Instant handshake_deadline_{};
  Instant next_renew_{};
  Instant last_renewed_{};
  Instant verified_at_{};
  Instant next_action_{};
  Instant next_ping_{};
  Instant next_progress_{};
  // Index into o_.actions; each action runs once, one per due pass.
  std::size_t next_action_index_ = 0;
  // Frame count and time at the last progress line, so fps is measured per interval rather than
  // over the whole run.
  std::uint64_t frames_at_progress_ = 0;
  Instant progress_at_{};

  // The stream the host last named, from a frame or a status.
  std::optional<std::string> display_id_;
  // Set only together with display_id_, so input is tagged with both or with neither.
  std::optional<std::string> stream_generation_;
  // Monitor ids from the latest desktop_status, at most kMaxDisplays, cycled through by the switch
  // action.
  std::vector<std::string> monitors_;
  // Last profile asked for; a display switch asks for this same profile on the new display.
  std::string profile_ = "balanced";
  std::map<std::string, Display> displays_;
  // Pairs of nonce and send time, oldest first.
  std::deque<std::pair<std::string, Instant>> pending_pings_;
  // Set when any frame write fails; turned into the run's error at the end if no other error came
  // first.
  bool save_failed_ = false;
};

Summary Runner::run() {
  Status status = start();
  while (status && phase_ != Phase::done) status = pass();
  // The first failure ends the loop and is the one reported.
  if (!status) s_.error = status.error();
  // Seconds are counted from verification, so a session that never verified reports zero.
  if (!s_.verification_code.empty())
    s_.seconds = std::chrono::duration<double>(clock_.now() - verified_at_).count();
  save_frames();
  // A storage failure is reported only when no earlier error is already recorded.
  if (save_failed_ && !s_.error) s_.error = Error(code::machine_storage_protection_required);
  if (ws_) {
    ws_->flush(kFlushTimeout);
    ws_->close(kCloseTimeout);
    s_.wire_bytes = ws_->bytes_received();
    ws_.reset();
  }
  // The grant is ended explicitly unless the server already ended it.
  if (!grant_id_.empty() && !s_.ended) end_grant();
  emit(summary_json(s_));
  return std::move(s_);
}

Status Runner::start() {
  s_.controller_device =
      o_.controller_device.empty() ? device_id_of(o_.key.public_key()) : o_.controller_device;
  if (!peer::decode_device_identifier(s_.controller_device) ||
      !peer::decode_device_identifier(o_.host_device))
    return fail(code::peer_context_invalid);
  // The output directory is made before asking for a grant, so a bad directory fails without
  // creating a session on the server.
  if (o_.out_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*o_.out_dir, ec);
    if (ec) return fail(code::machine_storage_protection_required);
  }

  std::string body;
  json::Writer(body)
      .begin_object()
      .key("controllerDevice")
      .string(s_.controller_device)
      .key("hostDevice")
      .string(o_.host_device)
      .key("inputAllowed")
      .boolean(o_.input_allowed)
      .key("leaseMs")
      .uint64(o_.lease_ms)
      .end_object();
  auto grant = https_json(o_.server, "POST", "/v2/controller/grants", body, o_.request_timeout);
  if (!grant) return fail(grant.error());
  const auto id = string_member(*grant, "id");
  const json::Value* host = member(*grant, "hostDevice");
  const auto host_device = host ? string_member(*host, "id") : std::nullopt;
  // A grant answer missing its id or host device id counts as a network failure, like any unusable
  // answer.
  if (!id || !host_device) return fail(code::machine_network_unavailable);
  // Only an identifier that reads as a UUID is used in a path.
  if (!Uuid::parse(*id)) return fail(code::peer_context_invalid);
  grant_id_ = std::string(*id);
  s_.session_id = grant_id_;
  const Instant now = clock_.now();
  // The lease is counted from the grant, so renewal failures are measured against this moment.
  last_renewed_ = now;
  next_renew_ = now + o_.renew_every;
  {
    std::string line;
    json::Writer(line)
        .begin_object()
        .key("event")
        .string("grant")
        .key("sessionId")
        .string(grant_id_)
        .key("controllerDevice")
        .string(s_.controller_device)
        .end_object();
    emit(line);
  }

  // The grant must be for the host asked for: the context binds our idea of it.
  auto context =
      peer::make_session_context(grant_id_, *host_device, s_.controller_device, o_.host_device);
  if (!context) return fail(context.error());
  auto channel = peer::ControllerChannel::start(o_.key, *context, clock_);
  if (!channel) return fail(channel.error());
  channel_.emplace(std::move(*channel));

  // The grant id in this path has already been checked to read as a UUID.
  auto ws = WssClient::connect(o_.server, "/v2/controller/sessions/" + grant_id_ + "/signaling",
                               o_.request_timeout);
  if (!ws) return fail(ws.error());
  ws_ = std::move(*ws);

  auto first = channel_->first_message();
  if (!first) return fail(first.error());
  // The enveloped first message is kept so every resend is byte-identical and the host can answer
  // it from its cache.
  first_message_ = envelope(*first);
  ws_->send(first_message_);
  next_first_message_ = clock_.now() + kResendFirstMessage;
  handshake_deadline_ = clock_.now() + o_.handshake_timeout;
  return {};
}

Status Runner::pass() {
  const Instant now = clock_.now();
  // A stop request ends the loop cleanly before any further network work in this pass.
  if (o_.stop != nullptr && o_.stop->load()) {
    phase_ = Phase::done;
    return {};
  }
  // Renewal runs before the phase work in every phase, including during the handshake.
  if (now >= next_renew_) {
    if (auto renewed = renew(now); !renewed) return renewed;
  }
  switch (phase_) {
    case Phase::handshake:
      // The host ignores a session it has not taken up yet: say hello again until it answers.
      // It answers a byte-identical first message from its cache.
      if (now >= handshake_deadline_) return fail(code::machine_network_unavailable);
      if (now >= next_first_message_) {
        ws_->send(first_message_);
        next_first_message_ = now + kResendFirstMessage;
      }
      break;
    case Phase::confirming:
      if (now >= handshake_deadline_) return fail(code::peer_verification_required);
      break;
    case Phase::verified:
      // A run_for of zero means the session runs until it is stopped or ended.
      if (o_.run_for > Duration::zero() && now >= verified_at_ + o_.run_for) {
        phase_ = Phase::done;
        return {};
      }
      // At most one action per pass; the first is due action_every after verification.
      if (next_action_index_ < o_.actions.size() && now >= next_action_) {
        next_action_ = now + o_.action_every;
        if (auto done = run_action(o_.actions[next_action_index_++]); !done) return done;
      }
      // A ping_every of zero disables periodic pings; otherwise the first goes out on the first
      // verified pass, since on_verified sets next_ping_ to that moment.
      if (o_.ping_every > Duration::zero() && now >= next_ping_) {
        next_ping_ = now + o_.ping_every;
        if (auto done = send_ping(); !done) return done;
      }
      if (now >= next_progress_) progress(now);
      break;
    case Phase::done:
      return {};
  }

  std::vector<std::string> inbox;
  // Timers are handled before polling, so a slow poll delays them by at most one slice.
  const Status polled = ws_->poll(kSlice, inbox);
  for (const std::string& text : inbox) {
    if (auto handled = handle_message(text); !handled) return handled;
    // Once the session has ended, the rest of the batch is not handled.
    if (s_.ended) break;
  }
  // A closed or failed socket is an error only if the session did not end first; messages received
  // before the close were handled above.
  if (!polled && !s_.ended) return polled;
  if (s_.ended) {
    phase_ = Phase::done;
    // A session without an end of its own ends when the server ends it; otherwise it was cut
    // short.
    if (s_.verification_code.empty()) return fail(code::peer_verification_required);
    // With run_for set, an end before the run time passed is a revocation; with no run_for, the
    // server ending the session is the normal finish.
    if (o_.run_for > Duration::zero()) return fail(code::session_revoked);
  }
  return {};
}

Status Runner::renew(Instant now) {
  // Scheduling the next renewal before the request means a failed one is retried after
  // renew_every, not on every pass.
  next_renew_ = now + o_.renew_every;
  std::string body;
  json::Writer(body)
      .begin_object()
      .key("inputAllowed")
      .boolean(o_.input_allowed)
      .key("leaseMs")
      .uint64(o_.lease_ms)
      .end_object();
  auto renewed = https_json(o_.server, "POST", "/v2/controller/grants/" + grant_id_ + "/renew",
                            body, o_.request_timeout);
  if (renewed) {
    last_renewed_ = clock_.now();
    return {};
  }
  // The server no longer knowing the grant means the session is over, not that the run failed.
  if (renewed.error() == "session_not_found") {
    note_ended();
    return {};
  }
  // A renewal that failed is tried again at the next turn, as long as the lease lasts.
  if (clock_.now() - last_renewed_ >= milliseconds(o_.lease_ms)) return fail(renewed.error());
  return {};
}

void Runner::note_ended() {
  // Idempotent: the ended event is printed once however many times the end is noticed.
  if (s_.ended) return;
  s_.ended = true;
  std::string line;
  json::Writer(line)
      .begin_object()
      .key("event")
      .string("ended")
      .key("sessionId")
      .string(grant_id_)
      .end_object();
  emit(line);
}

Status Runner::handle_message(std::string_view text) {
  const auto message = envelope_parser_.parse(text);
  // Unparsable text and messages for other sessions are ignored, never treated as errors.
  if (!message) return {};
  const auto type = string_member(*message, "type");
  const auto session = string_member(*message, "sessionId");
  // A missing sessionId compares unequal to the grant id, so such messages are dropped too.
  if (!type || session != std::optional<std::string_view>(grant_id_)) return {};
  if (*type == "ended") {
    note_ended();
    return {};
  }
  if (*type != "data") return {};
  const json::Value* sequence_value = member(*message, "sequence");
  const auto sequence = sequence_value ? json::to_uint64(*sequence_value) : std::nullopt;
  const json::Value* payload = member(*message, "payload");
  // A relayed message seen before is dropped, like anything that is not an envelope.
  if (!sequence || *sequence > kMaxSequence || *sequence <= last_envelope_ || payload == nullptr ||
      !payload->is_object())
    return {};
  // For example, with last_envelope_ at 5, an envelope numbered 5 is dropped and one numbered 7 is
  // handled and becomes the new mark.
  last_envelope_ = *sequence;
  return handle_payload(*payload);
}

Status Runner::handle_payload(const json::Value& payload) {
  const auto type = string_member(payload, "type");
  if (type == std::optional<std::string_view>("secure_handshake")) {
    // Later answers are repeats of the first, sent for our repeated hellos.
    if (phase_ != Phase::handshake) return {};
    // The only key accepted for the host is the one given in the options.
    const peer::ControllerKeys hosts{o_.host_key};
    auto answer = channel_->answer(payload, hosts);
    if (!answer) {
      // The host's key is not the one we were told to expect.
      if (answer.error() == code::peer_controller_not_trusted)
        return fail(code::peer_authentication_failed);
      return fail(answer.error());
    }
    // The answer may be several messages; each is sent in its own envelope.
    for (const std::string& out : *answer) ws_->send(envelope(out));
    phase_ = Phase::confirming;
    return {};
  }
  if (type != std::optional<std::string_view>("secure_record")) return {};
  // A record may open to nothing for the application (for example during the confirmation), which
  // is the empty inner optional checked below.
  auto opened = channel_->receive(payload);
  if (!opened) return fail(opened.error());
  // Checked after each record while confirming, so on_verified runs exactly once, when the
  // transport first reports verification.
  if (phase_ == Phase::confirming && channel_->transport()->verified()) {
    if (auto verified = on_verified(clock_.now()); !verified) return verified;
  }
  if (!*opened) return {};
  auto message =
      peer::read_application_message((*opened)->view(), grant_id_, last_received_, message_parser_);
  if (!message) return fail(message.error());
  if (!*message) return {};
  return handle_application(**message);
}

Status Runner::on_verified(Instant now) {
  phase_ = Phase::verified;
  verified_at_ = now;
  // The progress baseline starts at verification, so the first fps figure covers only verified
  // time.
  progress_at_ = now;
  next_action_ = now + o_.action_every;
  next_ping_ = now;
  next_progress_ = now + o_.progress_every;
  s_.verification_code = channel_->transport()->verification_code();
  std::string line;
  json::Writer(line)
      .begin_object()
      .key("event")
      .string("verified")
      .key("verificationCode")
      .string(s_.verification_code)
      .end_object();
  emit(line);
  // A profile given in the options is asked for as soon as the session verifies.
  if (o_.profile) return send_profile(*o_.profile, std::nullopt);
  return {};
}

Status Runner::handle_application(const json::Value& payload) {
  const auto type = string_member(payload, "type");
  if (!type) return {};
  if (*type == "frame") {
    on_frame(payload);
    // The acknowledgement names the frame's own stream, so the host can tell it from one for a
    // stream it has left.
    json::Object ack;
    const auto display = string_member(payload, "displayId");
    const auto generation = string_member(payload, "streamGeneration");
    if (display && generation) {
      ack["displayId"] = *display;
      ack["streamGeneration"] = *generation;
    }
    // frameSequence is the secure sequence of the frame message just read, so each frame is
    // acknowledged individually.
    ack["frameSequence"] = last_received_;
    ack["type"] = "frame_ack";
    return send_payload(std::move(ack));
  }
  if (*type == "pong") {
    const auto nonce = string_member(payload, "nonce");
    const auto it = std::find_if(pending_pings_.begin(), pending_pings_.end(),
                                 [&](const auto& p) { return nonce && p.first == *nonce; });
    if (it == pending_pings_.end()) return {};
    // For example, a pong 12.3456 ms after its ping records 12.346.
    const double rtt = rounded(to_ms(clock_.now() - it->second), 1000);
    pending_pings_.erase(it);
    s_.rtt_ms.push_back(rtt);
    std::string line;
    json::Writer(line)
        .begin_object()
        .key("event")
        .string("pong")
        .key("nonce")
        .string(*nonce)
        .key("rttMs")
        .f64(rtt)
        .end_object();
    emit(line);
    return {};
  }
  if (*type == "desktop_status") {
    s_.desktop_status = payload;
    // The monitor list is rebuilt from each status, so monitors the host no longer names
    // disappear.
    monitors_.clear();
    if (const json::Value* list = member(payload, "monitors"); list && list->is_array()) {
      for (const json::Value& monitor : list->get_array()) {
        if (const auto id = string_member(monitor, "id"); id && monitors_.size() < kMaxDisplays)
          monitors_.emplace_back(*id);
      }
    }
    const auto display = string_member(payload, "displayId");
    const auto generation = string_member(payload, "streamGeneration");
    if (display && generation) {
      display_id_ = std::string(*display);
      stream_generation_ = std::string(*generation);
    }
  } else if (*type == "desktop_state") {
    if (const auto state = string_member(payload, "state")) s_.desktop_state = std::string(*state);
  } else if (*type == "secure_attention_status") {
    if (const auto state = string_member(payload, "state"))
      s_.secure_attention.emplace_back(*state);
  }
  // Every application message other than a frame or a pong is printed, including types not
  // recognised above.
  emit_event("received", "payload", payload);
  return {};
}

void Runner::on_frame(const json::Value& payload) {
  // Every frame counts, even one without a display id or with an undecodable image; bytes count
  // only images that decode.
  ++s_.frames;
  const auto display = string_member(payload, "displayId");
  const auto generation = string_member(payload, "streamGeneration");
  if (display && generation) {
    display_id_ = std::string(*display);
    stream_generation_ = std::string(*generation);
  }
  const auto image = string_member(payload, "jpegBase64");
  auto jpeg = image ? base64_decode(*image) : std::nullopt;
  if (jpeg) s_.bytes += jpeg->size();
  if (!display) return;
  auto it = displays_.find(std::string(*display));
  if (it == displays_.end()) {
    // Displays beyond the limit are neither saved nor counted per display.
    if (displays_.size() >= kMaxDisplays) return;
    // Two identifiers that read as the same file name get numbered names.
    const std::string base = sanitize_display_id(*display);
    std::string file = base;
    // For example, ids "a/b" and "a:b" both sanitize to "a_b": the first keeps that name and the
    // second becomes "a_b-2".
    for (int n = 2; std::any_of(displays_.begin(), displays_.end(),
                                [&](const auto& d) { return d.second.file == file; });
         ++n)
      file = base + "-" + std::to_string(n);
    it = displays_.emplace(std::string(*display), Display{file + ".jpg", {}, false}).first;
  }
  ++s_.frames_per_display[it->first];
  // Only a frame with an image marks the display for saving; the previous image is replaced.
  if (jpeg) {
    it->second.latest = std::move(*jpeg);
    it->second.dirty = true;
  }
}

Status Runner::send_payload(json::Object payload) {
  // Sealing may split one message into several records, each sent in its own envelope.
  auto records = channel_->transport()->seal_message(grant_id_, sent_sequence_,
                                                     json::Value(std::move(payload)));
  if (!records) return fail(records.error());
  for (const std::string& record : *records) ws_->send(envelope(record));
  return {};
}

Status Runner::send_ping() {
  // Eight random bytes give a 16-character hex nonce that the pong must echo.
  const auto nonce = hex_encode(random_array<8>());
  if (pending_pings_.size() >= kMaxPendingPings) pending_pings_.pop_front();
  pending_pings_.emplace_back(nonce, clock_.now());
  ++s_.pings;
  return send_payload(json::Object{{"nonce", nonce}, {"type", "ping"}});
}

Status Runner::send_input(json::Object event) {
  json::Object payload;
  // Input is tagged with the last stream the host named, so the host can tell input meant for a
  // stream it has left.
  if (display_id_ && stream_generation_) {
    payload["displayId"] = *display_id_;
    payload["streamGeneration"] = *stream_generation_;
  }
  payload["event"] = std::move(event);
  payload["type"] = "input";
  return send_payload(std::move(payload));
}

Status Runner::send_profile(std::string_view name, std::optional<std::string> display) {
  // The profile is remembered before sending, so a later display switch reuses it even if this
  // send fails.
  profile_ = std::string(name);
  json::Object payload{{"showCursor", true}, {"type", "profile"}, {"value", name}};
  if (display) {
    payload["displayId"] = *display;
    // A request for a specific display also carries a fresh request id.
    payload["requestId"] = Uuid::generate_v4().to_string();
  }
  return send_payload(std::move(payload));
}

Status Runner::run_action(const Action& action) {
  std::string line;
  json::Writer writer(line);
  // The action line is always printed, even when the action fails or is not possible, and its
  // status is returned afterwards.
  writer.begin_object().key("event").string("action").key("action").string(action.spelling);
  Status status;
  using Kind = Action::Kind;
  switch (action.kind) {
    case Kind::ping:
      status = send_ping();
      break;
    case Kind::move:
      status = send_input(json::Object{{"type", "mouse_move"}, {"x", action.x}, {"y", action.y}});
      break;
    case Kind::click:
      // A click is a press then a release; the release is sent only if the press was.
      status = send_input(json::Object{{"button", "left"}, {"type", "mouse_button_down"}});
      if (status)
        status = send_input(json::Object{{"button", "left"}, {"type", "mouse_button_up"}});
      break;
    case Kind::text:
      status = send_input(json::Object{{"text", action.text}, {"type", "text_input"}});
      break;
    case Kind::key:
      status = send_input(json::Object{{"key_code", action.key_code}, {"type", "key_down"}});
      if (status)
        status = send_input(json::Object{{"key_code", action.key_code}, {"type", "key_up"}});
      break;
    case Kind::switch_display: {
      // With no known monitors the action records display_unavailable in its line but does not
      // fail the run.
      if (monitors_.empty()) {
        writer.key("error").string(code::display_unavailable);
        break;
      }
      const auto current = std::find(monitors_.begin(), monitors_.end(), display_id_.value_or(""));
      // Cycles through the monitors: with [A, B, C] and C current, (2 + 1) % 3 = 0 picks A; an
      // unknown current display picks the first.
      const std::size_t next =
          current == monitors_.end()
              ? 0
              : (static_cast<std::size_t>(current - monitors_.begin()) + 1) % monitors_.size();
      writer.key("displayId").string(monitors_[next]);
      status = send_profile(profile_, monitors_[next]);
      break;
    }
    case Kind::profile:
      status = send_profile(action.text, std::nullopt);
      break;
    case Kind::secure_attention:
      status = send_payload(json::Object{{"type", "secure_attention"}});
      break;
  }
  writer.end_object();
  emit(line);
  return status;
}

void Runner::progress(Instant now) {
  next_progress_ = now + o_.progress_every;
  const double elapsed = std::chrono::duration<double>(now - progress_at_).count();
  // For example, 300 new frames over 10 s gives 30.0 fps; a zero interval gives 0 instead of
  // dividing by zero.
  const double fps =
      elapsed > 0 ? static_cast<double>(s_.frames - frames_at_progress_) / elapsed : 0;
  frames_at_progress_ = s_.frames;
  progress_at_ = now;
  std::string line;
  json::Writer writer(line);
  writer.begin_object()
      .key("event")
      .string("progress")
      .key("frames")
      .uint64(s_.frames)
      .key("fps")
      .f64(rounded(fps, 100))
      .key("bytes")
      .uint64(s_.bytes)
      .key("rttMs");
  // Shows the latest round-trip time, or null before any pong.
  if (s_.rtt_ms.empty())
    writer.null();
  else
    writer.f64(s_.rtt_ms.back());
  writer.end_object();
  emit(line);
  // Frames are also saved at every progress report, not only at the end.
  save_frames();
}

void Runner::save_frames() {
  if (!o_.out_dir) return;
  for (auto& [id, display] : displays_) {
    if (!display.dirty) continue;
    // Cleared before writing, so a failed write is retried only once a newer frame arrives.
    display.dirty = false;
    const auto path = *o_.out_dir / display.file;
    if (!write_file_atomically(path, display.latest)) {
      save_failed_ = true;
      continue;
    }
    // Each file is listed once, however often it was rewritten.
    if (std::find(s_.files.begin(), s_.files.end(), path.string()) == s_.files.end())
      s_.files.push_back(path.string());
  }
}

void Runner::end_grant() {
  auto ended = https_json(o_.server, "POST", "/v2/controller/grants/" + grant_id_ + "/end", "{}",
                          o_.request_timeout);
  // Gone already (its lease ran out meanwhile): nothing left to end.
  if (!ended && ended.error() != "session_not_found" && !s_.error) s_.error = ended.error();
}

void Runner::emit_event(std::string_view event, std::string_view key, const json::Value& value) {
  std::string line;
  json::Writer(line)
      .begin_object()
      .key("event")
      .string(event)
      .key(key)
      .value(value, json::KeyOrder::ascending)
      .end_object();
  emit(line);
}

std::optional<std::uint32_t> parse_uint(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  // from_chars takes no sign or surrounding whitespace, and the checks add empty text, trailing
  // characters and the upper bound: with max 255, "13" gives 13 and "256" or "13x" give nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
    return std::nullopt;
  return value;
}

std::optional<double> parse_unit(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !(value >= 0.0 && value <= 1.0))
    return std::nullopt;
  return value;
}

}  // namespace

bool is_profile_name(std::string_view name) {
  return name == "good" || name == "speed" || name == "quality" || name == "balanced";
}

// Comma-separated items, each "name" or "name:value"; one bad item refuses the whole list, and an
// empty item such as a trailing comma is bad. For example "move:0.5:0.25,click,key:13" gives three
// actions.
std::optional<std::vector<Action>> parse_actions(std::string_view list) {
  std::vector<Action> actions;
  // An empty list means no actions, which is different from a refused list.
  if (list.empty()) return actions;
  using Kind = Action::Kind;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    Action action;
    action.spelling = std::string(item);
    const auto colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    const bool bare = colon == std::string_view::npos;
    if (name == "ping" && bare) {
      action.kind = Kind::ping;
    } else if (name == "click" && bare) {
      action.kind = Kind::click;
    } else if (name == "switch" && bare) {
      action.kind = Kind::switch_display;
    } else if (name == "cad" && bare) {
      action.kind = Kind::secure_attention;
    } else if (name == "move" && !bare) {
      const auto second = value.find(':');
      const auto x = parse_unit(value.substr(0, second));
      const auto y =
          second == std::string_view::npos ? std::nullopt : parse_unit(value.substr(second + 1));
      if (!x || !y) return std::nullopt;
      action.kind = Kind::move;
      action.x = *x;
      action.y = *y;
    } else if (name == "text" && !bare && !value.empty() && value.size() <= 4096 &&
               utf8_valid(value)) {
      action.kind = Kind::text;
      action.text = std::string(value);
    } else if (name == "key" && !bare) {
      const auto code = parse_uint(value, 255);
      // Key codes must be from 1 to 255.
      if (!code || *code == 0) return std::nullopt;
      action.kind = Kind::key;
      action.key_code = *code;
    } else if (name == "profile" && !bare && is_profile_name(value)) {
      action.kind = Kind::profile;
      action.text = std::string(value);
    } else {
      return std::nullopt;
    }
    actions.push_back(std::move(action));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return actions;
}

std::string sanitize_display_id(std::string_view id) {
  // Each run of characters outside letters, digits, '-' and '_' becomes one underscore: "Monitor
  // #2 (left)" becomes "Monitor_2_left_", then "Monitor_2_left" once edge underscores are trimmed.
  std::string out;
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep)
      out.push_back(c);
    else if (out.empty() || out.back() != '_')
      out.push_back('_');
  }
  const auto first = out.find_first_not_of('_');
  // An id with nothing but underscores or other characters falls back to "display".
  if (first == std::string::npos) return "display";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  // Names are capped at 64 characters; two ids truncated to the same name are told apart by
  // numbering in on_frame.
  if (out.size() > 64) out.resize(64);
  return out;
}

// Nearest-rank percentile over a sorted copy: with 4 samples, p = 0.5 gives rank ceil(2) = 2, the
// second smallest, and p = 0.99 gives rank ceil(3.96) = 4, the largest; p = 0 is clamped to rank
// 1.
std::optional<double> percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// Keys are written in a fixed order, with null for values the session never got; "pongs" is the
// number of round-trip samples.
std::string summary_json(const Summary& s) {
  std::string out;
  json::Writer w(out);
  const auto optional_number = [&](std::optional<double> v) {
    if (v)
      w.f64(*v);
    else
      w.null();
  };
  w.begin_object().key("event").string("summary").key("sessionId").string(s.session_id);
  w.key("controllerDevice").string(s.controller_device).key("verificationCode");
  if (s.verification_code.empty())
    w.null();
  else
    w.string(s.verification_code);
  w.key("seconds").f64(rounded(s.seconds, 1000));
  w.key("frames").uint64(s.frames).key("fps").f64(rounded(s.fps(), 100));
  w.key("bytes").uint64(s.bytes).key("wireBytes").uint64(s.wire_bytes);
  w.key("pings").uint64(s.pings).key("pongs").uint64(s.rtt_ms.size());
  w.key("rttMedianMs");
  optional_number(percentile(s.rtt_ms, 0.5));
  w.key("rttP99Ms");
  optional_number(percentile(s.rtt_ms, 0.99));
  w.key("framesPerDisplay").begin_object();
  for (const auto& [id, count] : s.frames_per_display) w.key(id).uint64(count);
  w.end_object().key("files").begin_array();
  for (const auto& file : s.files) w.string(file);
  w.end_array().key("desktopStatus");
  if (s.desktop_status)
    w.value(*s.desktop_status, json::KeyOrder::ascending);
  else
    w.null();
  w.key("desktopState");
  if (s.desktop_state)
    w.string(*s.desktop_state);
  else
    w.null();
  w.key("secureAttention").begin_array();
  for (const auto& state : s.secure_attention) w.string(state);
  w.end_array().key("ended").boolean(s.ended).key("error");
  if (s.error)
    w.string(s.error->code());
  else
    w.null();
  w.end_object();
  return out;
}

Summary run_session(const RunOptions& options, const Print& print) {
  // The Runner lives only for this call, so the references it keeps to the options and the print
  // callback remain valid throughout.
  return Runner(options, print).run();
}

}  // namespace zelvo::controller
