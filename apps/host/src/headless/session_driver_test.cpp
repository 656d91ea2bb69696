// The session driver on its own thread against a link that plays the server and the signaling
// connection, scripted workers on real pipes, a real controller channel, and the real machine
// state of a simulated machine (peer trust, journal, console file). Time is real plus whatever the
// tests add to it.
#include "headless/session_driver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include "desktop_protocol/worker_session.hpp"
#include "headless/test_link.hpp"
#include "headless/test_worker.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/test_machine.hpp"
#include "peer/host_channel.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::headless {
namespace {

namespace dp = desktop_protocol;
using dp::testing::ShiftClock;
using namespace std::chrono_literals;

// The same login goes into the driver's configuration and into every grant the fake server
// returns.
const std::string kLogin = "login-1";
// Meets the header's rule of 64 lower-case hex digits; it is used both as the grants' host device
// and as the driver's own host device id.
const std::string kHostDevice(64, 'a');
const std::string kControllerDevice = "6f1e4a5b-0c2d-4e3f-8a9b-0c1d2e3f4a5b";

// One grant object as the fake server returns it. The lease is text so that a case can pass an
// out-of-range value such as "10001". The default "pending" state makes `create_session` post
// "/ready", which the first test waits for.
std::string grant_json(const std::string& id, std::string_view state = "pending",
                       std::string_view lease = "10000", bool input = true) {
  return R"({"id":")" + id + R"(","hostLoginId":")" + kLogin + R"(","mode":"managed","state":")" +
         std::string(state) + R"(","leaseMs":)" + std::string(lease) +
         R"(,"hostAccessMode":"machine","hostDevice":{"id":")" + kHostDevice +
         R"("},"controllerDevice":{"id":")" + kControllerDevice + R"("},"inputAllowed":)" +
         (input ? "true" : "false") + "}";
}

// The controller's side of one session, played in the test.
struct Controller {
  // Builds the session context from the same four ids that `create_session` passes on the host
  // side (grant id, host device, controller device, host device id), so both ends of the channel
  // agree. `.value()` fails the test at once if either step fails.
  Controller(const noise::KeyPair& key, const std::string& session_id)
      : session(session_id),
        channel(peer::ControllerChannel::start(
                    key, peer::make_session_context(session_id, kHostDevice, kControllerDevice,
                                                    kHostDevice)
                             .value())
                    .value()) {}
  // Each call takes the next envelope sequence, starting at 1. The driver drops any sequence at or
  // below the last one it saw for the session, so every fresh envelope must come from here or use
  // a higher number.
  std::string data(std::string_view payload) {
    return R"({"type":"data","sessionId":")" + session + R"(","sequence":)" +
           std::to_string(++envelope_sequence) + R"(,"payload":)" + std::string(payload) + "}";
  }
  // Seals an application message with its own secure sequence and the session id, which
  // `read_application_message` checks on the host. Only the first sealed record is returned, so
  // the payloads used here fit in one record.
  std::string message(std::string_view payload) {
    std::string text = R"({"payload":)" + std::string(payload) + R"(,"sequence":)" +
                       std::to_string(++secure_sequence) + R"(,"sessionId":")" + session + "\"}";
    auto records = channel.transport()->seal_message_bytes(as_bytes(text));
    EXPECT_TRUE(records);
    return records->front();
  }
  std::string session;
  peer::ControllerChannel channel;
  std::uint64_t envelope_sequence = 0;
  std::uint64_t secure_sequence = 0;
};

// Runs the real driver through `run_driver` on an async thread. Workers are created on that thread
// by the hook and inspected from the test thread, so the worker lists are guarded by
// `workers_mutex_`.
class Driver : public ::testing::Test {
 protected:
  // Console 1 becomes active, and the controller key becomes the only trusted one. The summary
  // returns the host's public key as hex; it is copied into `host_key_` so that `handshake` can
  // check the host's identity.
  void SetUp() override {
    write_console(1);
    auto summary = machine_store::replace_trusted_controllers(
        std::vector<std::string>{hex_encode(controller_key_.public_key())});
    ASSERT_TRUE(summary);
    auto host_key = hex_decode(summary->public_key);
    ASSERT_TRUE(host_key && host_key->size() == 32);
    std::copy(host_key->begin(), host_key->end(), host_key_.begin());
  }
  // A driver still running would otherwise block the future's destructor; raising the stop signal
  // makes `run` return `stopped`.
  void TearDown() override { stop(); }

  // Writes the simulated machine's console file. `pass` reads the active console on every pass,
  // and `reap` ends any session recorded under a different console.
  void write_console(std::uint32_t session) {
    std::filesystem::create_directories(machine_.root() / "system");
    std::ofstream(machine_.root() / "system/console")
        << R"({"session":)" << session << R"(,"user":"S-1-5-18","locked":false})";
  }

  // `endToEnd` must be an integer equal to 1, or `start` fails with peer_encryption_required.
  void start(std::string authenticated = R"({"features":{"endToEnd":1},"type":"authenticated"})") {
    DriverHooks hooks;
    // The client end of the pipe is driven by a scripted worker answered by a fresh `WorkerModel`;
    // the server end becomes the driver's `WorkerSession`. If the pipe cannot be made,
    // `create_session` fails and the whole driver ends.
    hooks.start_worker = [this](const std::filesystem::path&, std::string_view id, std::uint32_t,
                                Clock& clock) -> Result<std::unique_ptr<dp::WorkerSession>> {
      auto pair = dp::testing::make_pipe_pair();
      if (!pair) return fail(code::service_worker_unavailable);
      std::lock_guard lock(workers_mutex_);
      auto& model = models_.emplace_back(std::make_unique<testing::WorkerModel>());
      workers_.push_back(std::make_unique<dp::testing::ScriptedWorker>(
          std::move(pair->client),
          [m = model.get()](const std::string& r) { return m->answer(r); }));
      return std::make_unique<dp::WorkerSession>(std::string(id), std::move(pair->server),
                                                 platform::ProcessHandle(), clock);
    };
    // A non-empty hook replaces the machine's own in the driver's constructor. The call count is
    // atomic because the driver thread increments it.
    hooks.secure_attention = [this](std::uint32_t, std::optional<Instant>) -> Status {
      ++secure_attention_calls_;
      return {};
    };
    // `stop_` and `clock_` are passed by reference, so raising or advancing them from the test
    // reaches the running driver.
    result_ = std::async(std::launch::async, [this, authenticated, hooks] {
      return run_driver(DriverConfig{json::parse_strict(authenticated).value(), kLogin, kHostDevice,
                                     "/nowhere/zelvo-desktop.exe", stop_, clock_, hooks},
                        link_);
    });
  }
  // When the limit passes, the stop signal is raised so that `get` returns once the driver's wait
  // notices it, instead of hanging the test.
  Result<DriverEnd> finish(std::chrono::seconds limit = 10s) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the driver did not return";
      stop_.raise();
    }
    return result_.get();
  }
  // `get` leaves the future invalid, so calling `stop` after `finish` (or with no driver started)
  // does nothing.
  void stop() {
    if (!result_.valid()) return;
    stop_.raise();
    (void)finish();
  }
  std::string journal() {
    std::ifstream in(machine_.root() / "ProgramData/Zelvo/MachineHost/events.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (bounded) until the journal holds `text`.
  bool journal_has(const std::string& text) {
    // Up to 1000 tries 10 ms apart, about 10 s in all.
    for (int i = 0; i < 1000; ++i) {
      if (journal().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits (bounded) until the first worker has had `count` lease renewals (its creation's and one
  // per grants poll): the poll is then over, and the clock may be moved again.
  bool renewed(std::size_t count) {
    // Bounded at 1000 tries of 5 ms. The extra 20 ms after a match lets the rest of that grants
    // poll finish before the test moves the clock.
    for (int i = 0; i < 1000; ++i) {
      const auto requests = worker_requests(0);
      if (static_cast<std::size_t>(std::count_if(
              requests.begin(), requests.end(),
              [](const auto& r) { return r.starts_with(R"({"kind":"renew")"); })) >= count) {
        std::this_thread::sleep_for(20ms);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> worker_requests(std::size_t worker) {
    std::lock_guard lock(workers_mutex_);
    return workers_.at(worker)->requests();
  }

  // Runs the handshake of `c` through the driver, up to both confirmations.
  void handshake(Controller& c, std::size_t first_envelope = 0) {
    // The host answers step 1 in envelope `first_envelope` and sends its confirmation in the next
    // one, so with the default 0 the application payloads start at envelope 2.
    link_.push(c.data(c.channel.first_message().value()));
    auto step2 = link_.envelope(c.session, first_envelope);
    ASSERT_TRUE(step2);
    EXPECT_EQ(step2->at("step").as_int64(), 2);
    // Only this key is accepted, so `answer` fails if the host presents any other static key.
    const noise::PublicKey hosts[] = {host_key_};
    auto answer = c.channel.answer(*step2, hosts);
    ASSERT_TRUE(answer) << answer.error().code();
    for (const auto& payload : *answer) link_.push(c.data(payload));
    auto confirmation = link_.envelope(c.session, first_envelope + 1);
    ASSERT_TRUE(confirmation);
    ASSERT_TRUE(c.channel.receive(*confirmation));
    verification_code_ = c.channel.transport()->verification_code();
  }
  // The application payloads the host sent `c` from envelope `from` on, opened (bounded wait for
  // at least `count` of them).
  std::vector<json::Value> payloads(Controller& c, std::size_t& next, std::size_t count) {
    // Envelopes that open to no application message still move `next` forward but add nothing. The
    // loop stops early when `envelope` returns nothing.
    std::vector<json::Value> out;
    while (out.size() < count) {
      auto envelope = link_.envelope(c.session, next);
      if (!envelope) break;
      ++next;
      auto opened = c.channel.receive(*envelope);
      EXPECT_TRUE(opened) << opened.error().code();
      if (opened && *opened) {
        auto message = json::parse_strict(as_chars(ByteView((*opened)->data(), (*opened)->size())));
        out.push_back(message->at("payload"));
      }
    }
    return out;
  }

  machine_store::testing::TestMachine machine_;
  ShiftClock clock_;
  StopSignal stop_;
  testing::FakeLink link_;
  noise::KeyPair controller_key_ = noise::KeyPair::generate();
  noise::PublicKey host_key_{};
  std::string verification_code_;
  std::mutex workers_mutex_;
  std::vector<std::unique_ptr<testing::WorkerModel>> models_;
  std::vector<std::unique_ptr<dp::testing::ScriptedWorker>> workers_;
  std::atomic<int> secure_attention_calls_{0};
  std::future<Result<DriverEnd>> result_;
};

TEST_F(Driver, AGrantBecomesAVerifiedSessionThatStreamsAndEndsWithItsGrant) {
  const std::string id = Uuid::generate_v4().to_string();
  link_.set_grants("[" + grant_json(id) + "]");
  start();
  ASSERT_TRUE(link_.wait_request("POST /v2/sessions/" + id + "/ready"));
  EXPECT_EQ(link_.presence_bodies().front(), R"({"desktopReady":true,"multiHost":true})");

  Controller c(controller_key_, id);
  handshake(c);
  EXPECT_EQ(verification_code_.size(), 16u);

  // Status, lock state and frames flow; the first frame is a keyframe of the primary display.
  std::size_t next = 2;
  std::optional<json::Value> frame;
  // Up to 20 rounds, because other payloads may come ahead of the first frame.
  for (int i = 0; i < 20 && !frame; ++i) {
    for (auto& p : payloads(c, next, 1))
      if (p.at("type").as_string() == "frame") frame = p;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at("displayId").as_string(), "main");
  EXPECT_TRUE(frame->at("keyframe").as_bool());

  // Ctrl+Alt+Del reaches the direct request and is answered.
  link_.push(c.data(c.message(R"({"type":"secure_attention"})")));
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i)
    for (auto& p : payloads(c, next, 1))
      if (p.at("type").as_string() == "secure_attention_status") answered = true;
  EXPECT_TRUE(answered);
  EXPECT_EQ(secure_attention_calls_.load(), 1);
  EXPECT_NE(journal().find(R"("event":"connection_started","sessionId":")" + id),
            std::string::npos);

  // The grant disappears: the session ends at the next poll, with release and journal line.
  link_.set_grants("[]");
  // Two seconds is `kGrantsInterval`, so the next pass polls, finds no grant and finishes the
  // session, releasing its worker and writing the journal line.
  clock_.advance(2s);
  EXPECT_TRUE(journal_has(R"("event":"connection_ended","sessionId":")" + id));
  stop_.raise();
  auto end = finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, DriverEnd::stopped);
  const auto requests = worker_requests(0);
  EXPECT_NE(
      std::find_if(requests.begin(), requests.end(),
                   [](const std::string& r) { return r.starts_with(R"({"kind":"release")"); }),
      requests.end());
}

TEST_F(Driver, AnswersThatEndTheDriver) {
  struct Case {
    std::string name;
    std::string grants;
    std::string presence;
    std::string authenticated;
    std::string code;
  };
  std::string five;
  for (int i = 0; i < 5; ++i) five += (i ? "," : "") + grant_json(Uuid::generate_v4().to_string());
  const std::string ok_auth = R"({"features":{"endToEnd":1},"type":"authenticated"})";
  // Every case ends the driver with an error code, with no stop needed. `start` can be reused
  // because `finish` has already emptied `result_`.
  const Case cases[] = {
      {"five grants", "[" + five + "]", R"({"consent":true})", ok_auth,
       "machine_authentication_failed"},
      {"lease 10001", "[" + grant_json(Uuid::generate_v4().to_string(), "active", "10001") + "]",
       R"({"consent":true})", ok_auth, "machine_authentication_failed"},
      {"no consent", "[]", R"({"consent":false})", ok_auth, "machine_consent_required"},
      {"consent as text", "[]", R"({"consent":"true"})", ok_auth, "machine_consent_required"},
      {"no end-to-end", "[]", R"({"consent":true})",
       R"({"features":{"endToEnd":0},"type":"authenticated"})", "peer_encryption_required"},
  };
  for (const auto& c : cases) {
    link_.set_grants(c.grants);
    link_.set_presence(c.presence);
    start(c.authenticated);
    auto end = finish();
    ASSERT_FALSE(end) << c.name;
    EXPECT_EQ(end.error().code(), c.code) << c.name;
  }
}

TEST_F(Driver, EnvelopeSequencesAndHandshakeRepeats) {
  const std::string id = Uuid::generate_v4().to_string();
  link_.set_grants("[" + grant_json(id, "active") + "]");
  start();
  ASSERT_TRUE(link_.wait_request("GET /v2/hosts/grants"));
  Controller c(controller_key_, id);
  const std::string first = c.channel.first_message().value();
  link_.push(c.data(first));
  auto step2 = link_.envelope(id, 0);
  ASSERT_TRUE(step2);
  // A stale envelope sequence is dropped; an identical step 1 gets the identical step 2.
  link_.push(R"({"type":"data","sessionId":")" + id + R"(","sequence":1,"payload":)" + first + "}");
  link_.push(c.data(first));
  auto again = link_.envelope(id, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write(*again, json::KeyOrder::ascending),
            json::write(*step2, json::KeyOrder::ascending));
  // Messages for unknown sessions and of other types are dropped without effect.
  link_.push(R"({"type":"data","sessionId":"other","sequence":9,"payload":{}})");
  link_.push(R"({"type":"note","sessionId":")" + id + R"(","sequence":9})");
  // A different step 1 ends this session at the server.
  Controller other(controller_key_, id);
  // Without the copied count, `other` would send sequence 1, which would be dropped as stale
  // rather than failing the channel.
  other.envelope_sequence = c.envelope_sequence;
  // A second step 1 with a different ephemeral key makes the channel's `receive` fail, so
  // `end_with_error` posts "/end".
  link_.push(other.data(other.channel.first_message().value()));
  ASSERT_TRUE(link_.wait_request("POST /v2/sessions/" + id + "/end"));
}

TEST_F(Driver, BadSequencesEndTheDriverAsAClosedConnection) {
  // None of these is read as an unsigned sequence, and a missing sequence on a live session's data
  // message makes `dispatch` return `connection_closed`.
  for (const char* bad : {"-1", "1.5", R"("7")"}) {
    const std::string id = Uuid::generate_v4().to_string();
    link_.set_grants("[" + grant_json(id, "active") + "]");
    start();
    ASSERT_TRUE(link_.wait_request("GET /v2/hosts/grants"));
    // The session exists once the grant poll has created it: wait for its journal line.
    ASSERT_TRUE(journal_has(id));
    link_.push(R"({"type":"data","sessionId":")" + id + R"(","sequence":)" + bad +
               R"(,"payload":{}})");
    auto end = finish();
    ASSERT_TRUE(end) << bad;
    EXPECT_EQ(*end, DriverEnd::connection_closed) << bad;
    result_ = {};
  }
  // Every session started was ended with the driver.
  const std::string text = journal();
  std::size_t started = 0, ended = 0;
  for (std::size_t at = 0; (at = text.find("connection_started", at)) != std::string::npos; ++at)
    ++started;
  for (std::size_t at = 0; (at = text.find("connection_ended", at)) != std::string::npos; ++at)
    ++ended;
  // The driver's destructor finishes every session still in its map, so each start has a matching
  // end.
  EXPECT_EQ(started, 3u);
  EXPECT_EQ(ended, 3u);
}

TEST_F(Driver, HandshakesThatNeverFinishAreEndedAfter120Seconds) {
  const std::string id = Uuid::generate_v4().to_string();
  link_.set_grants("[" + grant_json(id, "active") + "]");
  start();
  ASSERT_TRUE(journal_has(id));
  // Time moves in steps of one grants poll, so that the lease is renewed on the way.
  for (std::size_t poll = 2; poll <= 60; ++poll) {
    clock_.advance(2s);
    ASSERT_TRUE(link_.wait_request("GET /v2/hosts/grants", poll));
    ASSERT_TRUE(renewed(poll));
  }
  EXPECT_EQ(link_.count("POST /v2/sessions/" + id + "/end"), 0u);
  // 118 s plus this 1.5 s, plus the real time the loop spent (at least 59 × 20 ms in `renewed`),
  // passes the 120 s limit; `end_with_error` then posts "/end".
  clock_.advance(1500ms);
  ASSERT_TRUE(link_.wait_request("POST /v2/sessions/" + id + "/end"));
  EXPECT_TRUE(journal_has("connection_ended"));
}

TEST_F(Driver, ConsoleChangeAndDistrustEndVerifiedSessions) {
  const std::string a = Uuid::generate_v4().to_string();
  link_.set_grants("[" + grant_json(a, "active") + "]");
  start();
  Controller ca(controller_key_, a);
  handshake(ca);

  // The controller's key leaves the trusted keys: its session ends at the next grants poll.
  ASSERT_TRUE(machine_store::replace_trusted_controllers(std::vector<std::string>{}));
  clock_.advance(2s);
  ASSERT_TRUE(link_.wait_request("POST /v2/sessions/" + a + "/end"));

  // A new session; then the console changes, and it is reaped.
  ASSERT_TRUE(machine_store::replace_trusted_controllers(
      std::vector<std::string>{hex_encode(controller_key_.public_key())}));
  const std::string b = Uuid::generate_v4().to_string();
  link_.set_grants("[" + grant_json(b, "active") + "]");
  clock_.advance(2s);
  ASSERT_TRUE(journal_has(b));
  // No clock advance is needed, because reaping compares consoles on every pass.
  write_console(2);
  EXPECT_TRUE(journal_has(R"("event":"connection_ended","sessionId":")" + b));
}

}  // namespace
}  // namespace zelvo::headless
