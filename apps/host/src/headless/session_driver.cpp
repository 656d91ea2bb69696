#include "headless/session_driver.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "desktop_protocol/worker_session.hpp"
#include "headless/grants.hpp"
#include "machine_store/journal.hpp"
#include "machine_store/peer_trust.hpp"
#include "peer/context.hpp"
#include "peer/peer_trust.hpp"
#include "platform/console.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::headless {

namespace dp = desktop_protocol;

namespace {

bool console_ready(std::uint32_t console) {
  return console != 0 && console != platform::kNoConsoleSession;
}

// The driver of one connection. A session is worked on only through a `SessionEntry`, and only
// from the loops of `pass` that visit the map one session at a time; no handler reached from
// there loops over the map again or removes from it (sessions are ended by moving their lease
// deadline to now, and removed only by the reaping and the grants poll, which enter no other
// session while they do). So no session record is ever entered twice.
class Driver final : public PayloadSink {
 public:
  Driver(DriverConfig& in, DriverLink& link)
      : in_(in),
        link_(link),
        context_{*this, in.clock,
                 in.hooks.secure_attention
                     ? in.hooks.secure_attention
                     : machine_message_context(*this, in.clock).secure_attention,
                 in.hooks.session_info ? in.hooks.session_info
                                       : machine_message_context(*this, in.clock).session_info} {
    if (!in_.hooks.start_worker) in_.hooks.start_worker = dp::start_worker;
  }

  ~Driver() override { end_all(); }

  using PassOutcome = Result<std::optional<DriverEnd>>;

  PassOutcome start() {
    auto peers = machine_store::load_peer_trust();
    if (!peers) return fail(peers.error());
    peers_ = std::move(*peers);
    // The connection opening took the "authenticated" message off the queue; it is checked here
    // as if it had been the first one the dispatch saw.
    if (auto ok = accept_authenticated(in_.authenticated); !ok) return fail(ok.error());
    const Instant now = in_.clock.now();
    presence_deadline_ = now;
    grants_deadline_ = now;
    return std::optional<DriverEnd>();
  }

  Result<DriverEnd> run() {
    if (auto started = start(); !started || *started) {
      if (!started) return fail(started.error());
      return **started;
    }
    for (;;) {
      auto outcome = pass();
      if (!outcome) return fail(outcome.error());
      if (*outcome) return **outcome;
      if (in_.stop.wait_for(in_.clock, pass_wait())) return DriverEnd::stopped;
    }
  }

  // The wait between passes: 8 ms, or less when a session's next frame falls due sooner, so that
  // frames are asked for at the profile's rate rather than at the first pass after it (a fixed
  // 8 ms wait turns 40 ms into 44 on average, 22 frames a second instead of 25).
  //
  // With no session at all nothing needs a pass every 8 ms: every message that can arrive is
  // dropped, and the stop signal ends the wait at once. The wait then runs to the next presence or
  // grants request, at most kIdlePassWait, so that an idle service does not wake 125 times a
  // second; a closed connection is still seen within that time.
  Duration pass_wait() const {
    const Instant now = in_.clock.now();
    if (sessions_.empty()) {
      const Instant next = std::min(presence_deadline_, grants_deadline_);
      return std::clamp<Duration>(next - now, kPassWait, kIdlePassWait);
    }
    Duration wait = kPassWait;
    for (const auto& [id, session] : sessions_) {
      if (!session->verified() || !(now < session->lease_deadline) || session->app.pending_frame)
        continue;
      wait = std::min(wait, std::max(Duration::zero(), session->app.next_frame - now));
    }
    return wait;
  }

  std::size_t live_sessions() const {
    const Instant now = in_.clock.now();
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(),
                      [&](const auto& entry) { return now < entry.second->lease_deadline; }));
  }

  PassOutcome step() { return pass(); }

  Result<std::uint64_t> send_payload(Session& session, std::string_view payload_json) override {
    return seal_application_payload(session, payload_json, message_, [&](std::string_view record) {
      return send_envelope(session, record);
    });
  }

 private:
  Status accept_authenticated(const json::Value& message) {
    const json::Object* object = message.if_object();
    const json::Value* features = object ? object->if_contains("features") : nullptr;
    const json::Value* end_to_end = features && features->is_object()
                                        ? features->get_object().if_contains("endToEnd")
                                        : nullptr;
    if (end_to_end == nullptr || json::to_int64(*end_to_end) != std::optional<std::int64_t>(1) ||
        !(end_to_end->is_int64() || end_to_end->is_uint64()))
      return fail(code::peer_encryption_required);
    authenticated_ = true;
    return {};
  }

  Status send_envelope(Session& session, std::string_view payload_json) {
    return link_.send_envelope(session.id, payload_json);
  }

  Result<json::Value> request(std::string_view method, const std::string& path,
                              const json::Value* body) {
    return link_.request(method, path, body);
  }

  void post_end(const Session& session) {
    const json::Value empty = json::Object();
    (void)request("POST", "/v2/sessions/" + session.id + "/end", &empty);
  }

  // Ending a session with an error: the server is told, and the next reaping removes it.
  void end_with_error(Session& session) {
    post_end(session);
    session.lease_deadline = in_.clock.now();
  }

  // Release, journal, drop.
  void finish(std::unique_ptr<Session> session) {
    if (session->worker && !session->worker->broken()) (void)dp::release_session(*session->worker);
    (void)machine_store::append_event(machine_store::kConnectionEnded, session->id, in_.clock);
    session.reset();
  }

  void end_all() {
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (auto& [id, session] : sessions) finish(std::move(session));
  }

  PassOutcome pass() {
    // 1-2: stop signal, closed connection.
    if (in_.stop.raised()) return DriverEnd::stopped;
    if (link_.closed()) return DriverEnd::connection_closed;
    // 3: the console.
    const std::uint32_t console = platform::active_console_session_id();
    Instant now = in_.clock.now();
    // 4: handshake time limit.
    for (auto& [id, session] : sessions_) {
      SessionEntry entry(*session);
      if (!session->verified() && now - session->created > kHandshakeLimit &&
          session->lease_deadline > now)
        end_with_error(*session);
    }
    // 5: reaping.
    reap(console);
    // 6: presence.
    now = in_.clock.now();
    if (now >= presence_deadline_) {
      const json::Value body =
          json::Object{{"desktopReady", console_ready(console)}, {"multiHost", true}};
      auto answer = request("POST", "/v2/presence", &body);
      if (!answer) return fail(answer.error());
      const json::Value* consent =
          answer->is_object() ? answer->get_object().if_contains("consent") : nullptr;
      if (consent == nullptr || !consent->is_bool() || !consent->get_bool())
        return fail(code::machine_consent_required);
      presence_deadline_ = in_.clock.now() + kPresenceInterval;
    }
    // 7: grants.
    if (in_.clock.now() >= grants_deadline_) {
      if (auto polled = poll_grants(console); !polled) return fail(polled.error());
      grants_deadline_ = in_.clock.now() + kGrantsInterval;
    }
    // 8: inbound messages.
    for (std::size_t i = 0; i < kMessagesPerPass; ++i) {
      auto value = link_.try_take();
      if (!value) break;
      auto dispatched = dispatch(*value);
      if (!dispatched) return fail(dispatched.error());
      if (*dispatched) return **dispatched;
    }
    // 9: workers of verified sessions with a running lease.
    for (auto& [id, session] : sessions_) {
      if (!session->verified() || !(in_.clock.now() < session->lease_deadline)) continue;
      SessionEntry entry(*session);
      if (auto serviced = service_session_worker(*session, context_); !serviced)
        return fail(serviced.error());
    }
    return std::optional<DriverEnd>();
  }

  void reap(std::uint32_t console) {
    const Instant now = in_.clock.now();
    std::vector<std::unique_ptr<Session>> ended;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->console_session != console || !(now < it->second->lease_deadline)) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& session : ended) finish(std::move(session));
  }

  Status poll_grants(std::uint32_t console) {
    auto peers = machine_store::load_peer_trust();
    if (!peers) return fail(peers.error());
    peers_ = std::move(*peers);
    const Instant poll_instant = in_.clock.now();
    auto answer = request("GET", "/v2/hosts/grants", nullptr);
    if (!answer) return fail(answer.error());
    auto grants = decode_grants(*answer, in_.host_login_id, poll_instant, in_.clock.now());
    if (!grants) return fail(grants.error());

    // 4: sessions whose grant is gone.
    std::vector<std::unique_ptr<Session>> gone;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const bool granted = std::any_of(grants->begin(), grants->end(),
                                       [&](const Grant& g) { return g.id == it->first; });
      if (granted) {
        ++it;
      } else {
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
      }
    }
    for (auto& session : gone) finish(std::move(session));

    // 5: the trust re-check, with the keys as they are now.
    std::vector<std::string> untrusted;
    for (auto& [id, session] : sessions_) {
      auto keys = peer::decode_controller_keys(peers_.controllers);
      if (!keys) return fail(keys.error());
      SessionEntry entry(*session);
      session->trusted = std::move(*keys);
      // A channel still in its handshake has no controller key yet; it meets the new keys when
      // it confirms the controller.
      const bool handshake_done =
          session->channel && session->channel->state() != peer::HostChannel::State::handshaking &&
          session->channel->state() != peer::HostChannel::State::failed;
      if (handshake_done && !session->channel->is_trusted(session->trusted)) {
        end_with_error(*session);
        if (session->worker) (void)dp::release_session(*session->worker);
        untrusted.push_back(id);
      }
    }

    // 6: leases of the sessions that go on.
    for (const Grant& grant : *grants) {
      auto it = sessions_.find(grant.id);
      if (it == sessions_.end() ||
          std::find(untrusted.begin(), untrusted.end(), grant.id) != untrusted.end())
        continue;
      Session& session = *it->second;
      SessionEntry entry(session);
      if (!(in_.clock.now() < session.lease_deadline)) continue;  // already ended this pass
      session.lease_deadline = poll_instant + milliseconds(grant.lease_ms);
      if (session.app.input_allowed && !grant.input_allowed && session.worker)
        (void)dp::release_session(*session.worker);
      session.app.input_allowed = grant.input_allowed;
      const Duration remaining = session.lease_deadline - in_.clock.now();
      if (!session.worker ||
          !dp::renew_lease(*session.worker, std::min<Duration>(remaining, milliseconds(10'000)),
                           grant.input_allowed))
        end_with_error(session);
    }

    // 7: new sessions.
    for (const Grant& grant : *grants) {
      if (sessions_.contains(grant.id)) continue;
      if (auto created = create_session(grant, console, poll_instant); !created)
        return fail(created.error());
    }
    return {};
  }

  Status create_session(const Grant& grant, std::uint32_t console, Instant poll_instant) {
    // The checks that change nothing come first: a grant that cannot become a session must not
    // leave a worker, a "ready" or a journal line behind.
    auto context = peer::make_session_context(grant.id, grant.host_device.id,
                                              grant.controller_device.id, in_.host_device_id);
    if (!context) return fail(context.error());
    auto private_key = peer::decode_private_key(peers_.private_key.view());
    if (!private_key) return fail(private_key.error());
    auto trusted = peer::decode_controller_keys(peers_.controllers);
    if (!trusted) return fail(trusted.error());
    auto channel = peer::HostChannel::start(ByteView(private_key->data(), private_key->size()),
                                            *context, in_.clock);
    if (!channel) return fail(channel.error());

    auto session = std::make_unique<Session>();
    session->id = grant.id;
    session->host_device = grant.host_device.id;
    session->controller_device = grant.controller_device.id;
    session->console_session = console;
    session->lease_deadline = poll_instant + milliseconds(grant.lease_ms);
    session->channel = std::move(*channel);
    session->trusted = std::move(*trusted);
    session->app.input_allowed = grant.input_allowed;

    // The worker, its lease, its displays, the primary display under a new stream, the default
    // profile.
    auto worker = in_.hooks.start_worker(in_.helper_path, grant.id, console, in_.clock);
    if (!worker) return fail(worker.error());
    session->worker = std::move(*worker);
    dp::WorkerSession& w = *session->worker;
    const Duration lease =
        std::min<Duration>(session->lease_deadline - in_.clock.now(), milliseconds(10'000));
    if (auto renewed = dp::renew_lease(w, lease, grant.input_allowed); !renewed)
      return fail(renewed.error());
    auto displays = dp::list_displays(w);
    if (!displays) return fail(displays.error());
    const auto primary = std::find_if(displays->begin(), displays->end(),
                                      [](const dp::Display& d) { return d.is_primary; });
    if (primary == displays->end()) return fail(code::input_display_unavailable);
    ApplicationState& app = session->app;
    app.stream = CurrentStream{primary->id,    Uuid::generate_v4().to_string(),
                               primary->left,  primary->top,
                               primary->width, primary->height};
    app.displays = std::move(*displays);
    if (auto selected = dp::select_display(w, app.stream.display_id, app.stream.stream_generation);
        !selected)
      return fail(selected.error());
    if (auto profiled = dp::set_profile(w, dp::kDefaultQuality, dp::kDefaultFps, true,
                                        app.stream.display_id, app.stream.stream_generation);
        !profiled)
      return fail(profiled.error());

    if (grant.state == "pending") {
      const json::Value empty = json::Object();
      if (auto ready = request("POST", "/v2/sessions/" + grant.id + "/ready", &empty); !ready)
        return fail(ready.error());
    }
    if (auto journaled =
            machine_store::append_event(machine_store::kConnectionStarted, grant.id, in_.clock);
        !journaled)
      return fail(journaled.error());
    // From the journal line on nothing can fail: the session is in the map, and every later end
    // of it writes "connection_ended".
    const Instant now = in_.clock.now();
    session->created = now;
    app.next_frame = now;
    app.next_status_check = now;
    sessions_.emplace(grant.id, std::move(session));
    return {};
  }

  // One inbound value. An error or an outcome ends the driver.
  PassOutcome dispatch(const json::Value& value) {
    const json::Object* object = value.if_object();
    const json::Value* type = object ? object->if_contains("type") : nullptr;
    if (type != nullptr && type->is_string() && type->get_string() == "authenticated") {
      if (auto ok = accept_authenticated(value); !ok) return fail(ok.error());
      return std::optional<DriverEnd>();
    }
    if (!authenticated_) return fail(code::peer_encryption_required);
    const json::Value* id = object ? object->if_contains("sessionId") : nullptr;
    if (id == nullptr || !id->is_string()) return std::optional<DriverEnd>();
    auto it = sessions_.find(std::string(id->get_string()));
    if (it == sessions_.end() || !(in_.clock.now() < it->second->lease_deadline))
      return std::optional<DriverEnd>();
    if (type == nullptr || !type->is_string() || type->get_string() != "data")
      return std::optional<DriverEnd>();
    Session& session = *it->second;
    SessionEntry entry(session);
    const json::Value* sequence_value = object->if_contains("sequence");
    const auto sequence = sequence_value ? json::to_uint64(*sequence_value) : std::nullopt;
    if (!sequence) return DriverEnd::connection_closed;
    if (*sequence <= session.last_envelope_sequence) return std::optional<DriverEnd>();
    session.last_envelope_sequence = *sequence;

    static const json::Value kNoPayload;
    const json::Value* payload = object->if_contains("payload");
    auto received = session.channel->receive(
        payload ? *payload : kNoPayload, session.trusted,
        [&](const std::string& payload_json) { return send_envelope(session, payload_json); });
    if (!received) {
      end_with_error(session);
      return std::optional<DriverEnd>();
    }
    if (!*received) return std::optional<DriverEnd>();
    auto message =
        peer::read_application_message(ByteView((*received)->data(), (*received)->size()),
                                       session.id, session.last_secure_sequence, session.parser);
    if (!message) {
      // A message that does not belong to this session, or whose sequence is out of range, is
      // this session's fault alone: the others go on.
      end_with_error(session);
      return std::optional<DriverEnd>();
    }
    if (!*message) return std::optional<DriverEnd>();
    if (auto handled = dispatch_application_payload(session, **message, context_); !handled)
      return fail(handled.error());
    return std::optional<DriverEnd>();
  }

  DriverConfig& in_;
  DriverLink& link_;
  MessageContext context_;
  peer::MachinePeers peers_;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;
  bool authenticated_ = false;
  Instant presence_deadline_{};
  Instant grants_deadline_{};
  std::string message_;  // the application message being sealed, reused
};

}  // namespace

struct SessionDriver::Impl {
  Impl(DriverConfig& config, DriverLink& link) : driver(config, link) {}
  Driver driver;
};

SessionDriver::SessionDriver(DriverConfig config, DriverLink& link)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_, link)) {}
SessionDriver::~SessionDriver() = default;
Result<std::optional<DriverEnd>> SessionDriver::start() {
  return impl_->driver.start();
}
Result<std::optional<DriverEnd>> SessionDriver::pass() {
  return impl_->driver.step();
}
std::size_t SessionDriver::live_sessions() const {
  return impl_->driver.live_sessions();
}

Result<DriverEnd> run_driver(DriverConfig config, DriverLink& link) {
  Driver driver(config, link);
  return driver.run();
}

}  // namespace zelvo::headless
