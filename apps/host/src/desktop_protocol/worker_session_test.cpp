/*
 * Checks the lease and refusal rules of the worker operations against a ScriptedWorker serving the
 * other end of a real pipe pair. ShiftClock lets a test run a lease out without waiting.
 * on_request_ runs on the worker thread as each request arrives, before it is answered, so a test
 * can observe or change state at that instant. requests() returns every request in arrival order,
 * and the tests compare them as exact JSON text.
 */
#include "desktop_protocol/worker_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "desktop_protocol/worker_test_support.hpp"
#include "machine_store/test_machine.hpp"

namespace zelvo::desktop_protocol {
namespace {

using testing::Answer;
using testing::ScriptedWorker;
using testing::ShiftClock;

const std::string kSession = "7f1d2c3b-4a5e-4f60-8a71-92b3c4d5e6f7";

const char* const kDisplays =
    R"({"displays":[{"id":"side","name":"Side","left":-1280,"top":0,"width":1280,"height":1024,"is_primary":false},)"
    R"({"id":"main","name":"Main","left":0,"top":0,"width":1920,"height":1080,"is_primary":true}]})";

class Lease : public ::testing::Test {
 protected:
  // A session whose worker answers each request kind from `replies` ("{}" otherwise).
  void start(std::map<std::string, std::string> replies = {}) {
    auto pair = testing::make_pipe_pair();
    ASSERT_TRUE(pair);
    worker_ = std::make_unique<ScriptedWorker>(
        std::move(pair->client), [this, replies](const std::string& request) {
          if (on_request_) on_request_(request);
          // Matching on the kind plus its closing quote keeps a "display" script from also
          // answering "displays" requests.
          for (const auto& [kind, text] : replies)
            if (request.starts_with(R"({"kind":")" + kind + "\"")) return testing::reply(text);
          return testing::reply("{}");
        });
    session_ = std::make_unique<WorkerSession>(kSession, std::move(pair->server),
                                               platform::ProcessHandle(), clock_);
  }
  std::vector<std::string> requests() const { return worker_->requests(); }

  machine_store::testing::TestMachine root_;
  ShiftClock clock_;
  std::function<void(const std::string&)> on_request_;
  std::unique_ptr<ScriptedWorker> worker_;
  std::unique_ptr<WorkerSession> session_;
};

TEST_F(Lease, RenewalIsCappedAndMovesTheDeadlineBeforeSending) {
  start();
  struct Case {
    Duration lease;
    std::uint64_t sent_ms;
  };
  // Worked cases: 30 s and 200 years are cut to 10000, exactly 10000 stays, 2500 µs truncates to
  // 2, and 1 ms is the smallest lease that is sent.
  const Case cases[] = {
      {std::chrono::seconds(30), 10000},           {std::chrono::milliseconds(10000), 10000},
      {std::chrono::microseconds(2500), 2},        {std::chrono::milliseconds(1), 1},
      {std::chrono::hours(24 * 365 * 200), 10000},
  };
  for (const auto& c : cases) {
    std::optional<Instant> deadline_seen;
    // Records the deadline at the moment the worker holds the request, which proves it was set
    // before the send.
    on_request_ = [&](const std::string&) { deadline_seen = session_->lease_deadline; };
    const Instant before = clock_.now();
    ASSERT_TRUE(renew_lease(*session_, c.lease, true));
    const Instant after = clock_.now();
    const auto sent = requests().back();
    EXPECT_EQ(sent, R"({"kind":"renew","session_id":")" + kSession + R"(","lease_ms":)" +
                        std::to_string(c.sent_ms) + R"(,"input_allowed":true})");
    ASSERT_TRUE(deadline_seen);  // set when the worker saw the request
    // The real clock moves during the exchange, so the deadline is bounded by the times taken
    // before and after the call rather than compared exactly.
    EXPECT_GE(*deadline_seen, before + std::chrono::milliseconds(c.sent_ms));
    EXPECT_LE(*deadline_seen, after + std::chrono::milliseconds(c.sent_ms));
  }
  on_request_ = nullptr;
}

TEST_F(Lease, RenewalUnderOneMillisecondSendsNothing) {
  start();
  // Each of these is under one whole millisecond: 500 µs truncates to 0, then zero itself, then a
  // negative lease.
  for (const Duration lease : {Duration(std::chrono::microseconds(500)), Duration(0),
                               Duration(std::chrono::seconds(-5))}) {
    const auto r = renew_lease(*session_, lease, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), code::service_worker_session_expired);
  }
  EXPECT_TRUE(requests().empty());
  // A refused renewal leaves the deadline unset.
  EXPECT_FALSE(session_->lease_deadline);
}

TEST_F(Lease, ExpiredLeaseRefusesEveryOperationUntilRenewed) {
  start({{"displays", kDisplays}});
  // Before the first renewal there is no lease either.
  EXPECT_EQ(release_session(*session_).error(), code::service_worker_session_expired);
  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(5), true));
  // Advancing by the whole lease puts the clock exactly at the deadline, which already counts as
  // expired.
  clock_.advance(std::chrono::seconds(5));

  const std::optional<std::string> none;
  const std::vector<std::pair<const char*, std::function<Status()>>> operations = {
      {"send_input", [&] { return send_input(*session_, KeyDown{65}, none, none); }},
      {"select_display", [&] { return select_display(*session_, "main", "g"); }},
      {"list_displays",
       [&]() -> Status {
         auto r = list_displays(*session_);
         return r ? Status{} : std::unexpected(r.error());
       }},
      {"request_frame",
       [&]() -> Status {
         auto r = request_frame(*session_, false);
         return r ? Status{} : std::unexpected(r.error());
       }},
      {"set_profile", [&] { return set_profile(*session_, 70, 25, true, none, none); }},
      {"release_session", [&] { return release_session(*session_); }},
  };
  for (const auto& [name, op] : operations) {
    const auto r = op();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), code::service_worker_session_expired) << name;
  }
  // Only the renewal reached the worker, so each operation was refused before sending.
  EXPECT_EQ(requests().size(), 1u);  // only the renewal

  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(5), true));
  EXPECT_TRUE(send_input(*session_, KeyDown{65}, none, none));
  const auto sent = requests();
  // Two renewals plus the input event. The absent display and generation go out as null.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[2],
      R"({"kind":"input","session_id":")" + kSession +
          R"(","event":{"KeyDown":{"key_code":65}},"display_id":null,"stream_generation":null})");
}

TEST_F(Lease, LeaseRunningOutDuringTheReplyFailsDisplaysAndFrames) {
  start({{"displays", kDisplays}});
  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(2), true));
  on_request_ = [this](const std::string& request) {
    // Every non-renewal request pushes the clock 3 s forward while the worker handles it, past the
    // end of the 2 s lease. The check before sending passes and the one after the reply fails.
    if (!request.starts_with(R"({"kind":"renew")")) clock_.advance(std::chrono::seconds(3));
  };
  EXPECT_EQ(list_displays(*session_).error(), code::service_worker_session_expired);
  // This renewal succeeds right after the refused listing, so that refusal left the channel
  // usable.
  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(2), true));
  EXPECT_EQ(request_frame(*session_, true).error(), code::service_worker_session_expired);
  EXPECT_FALSE(session_->broken());
  on_request_ = nullptr;
}

TEST_F(Lease, DisplaysReplyWithoutDisplaysIsUnavailable) {
  start({{"displays", R"({"error":"display_unavailable"})"}});
  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(5), true));
  // The worker's own "error" is replaced by the unavailable code because the reply has no
  // "displays".
  EXPECT_EQ(list_displays(*session_).error(), code::input_display_unavailable);
  EXPECT_FALSE(session_->broken());
}

TEST_F(Lease, FrameReplyIsPassedOnWithItsError) {
  start({{"frame", R"({"error":"display_changed"})"}});
  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(5), true));
  const auto r = request_frame(*session_, false);
  ASSERT_TRUE(r);
  // Unlike the other operations, a frame reply's "error" comes back inside a successful result for
  // the relay to handle.
  EXPECT_EQ((*r)->error, "display_changed");
  EXPECT_FALSE((*r)->frame);
}

TEST_F(Lease, ARefusalInTheReplyIsTheRequestsFailure) {
  start({{"input", R"({"error":"input_elevation_required"})"},
         {"display", R"({"error":"display_failed"})"},
         {"profile", R"({"error":"display_unavailable"})"}});
  ASSERT_TRUE(renew_lease(*session_, std::chrono::seconds(5), true));
  // Each refusal surfaces as the worker's own code, not as a transport or lease error.
  const auto input = send_input(*session_, KeyDown{65}, std::string("main"), std::string("g"));
  EXPECT_EQ(input.error(), "input_elevation_required");
  EXPECT_EQ(select_display(*session_, "main", "g").error(), "display_failed");
  EXPECT_EQ(set_profile(*session_, 70, 25, true, std::nullopt, std::nullopt).error(),
            "display_unavailable");
  EXPECT_FALSE(session_->broken());
}

TEST_F(Lease, SessionStartSelectsThePrimaryDisplayUnderANewGeneration) {
  start({{"displays", kDisplays}});
  // The 30 s lease is cut to 10000 ms in the first expected request below.
  const auto selection = start_worker_session(*session_, std::chrono::seconds(30), false);
  ASSERT_TRUE(selection) << selection.error().code();
  EXPECT_EQ(selection->display_id, "main");
  const auto generation = Uuid::parse(selection->stream_generation);
  ASSERT_TRUE(generation);
  // Parsing the generation and printing it back proves it is a canonical UUID string.
  EXPECT_EQ(generation->to_string(), selection->stream_generation);
  const auto& g = selection->stream_generation;
  const std::string head = R"({"kind":")";
  // The four requests in order are renewal, listing, selection and profile, with selection and
  // profile sharing the generation.
  const std::vector<std::string> expected = {
      head + R"(renew","session_id":")" + kSession + R"(","lease_ms":10000,"input_allowed":false})",
      head + R"(displays","session_id":")" + kSession + R"("})",
      head + R"(display","session_id":")" + kSession +
          R"(","display_id":"main","stream_generation":")" + g + R"("})",
      head + R"(profile","session_id":")" + kSession +
          R"(","max_width":0,"quality":70,"fps":25,"show_cursor":true,"display_id":"main","stream_generation":")" +
          g + R"("})",
  };
  EXPECT_EQ(requests(), expected);
}

TEST_F(Lease, SessionStartWithoutPrimaryDisplayFails) {
  start({{"displays", R"({"displays":[["a","A",0,0,640,480,false]]})"}});
  const auto r = start_worker_session(*session_, std::chrono::seconds(5), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::input_display_unavailable);
  // Only the renewal and the listing were sent; without a primary display nothing is selected and
  // no profile is set.
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace zelvo::desktop_protocol
