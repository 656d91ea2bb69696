// The session messages against a scripted worker on a real pipe, with a sink that records what
// would be sealed for the controller and a clock the tests move.
#include "headless/session_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "desktop_protocol/worker_session.hpp"
#include "desktop_protocol/worker_test_support.hpp"
#include "headless/test_worker.hpp"
#include "machine_store/test_machine.hpp"

namespace zelvo::headless {
namespace {

namespace dp = desktop_protocol;
using dp::testing::ShiftClock;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

class RecordingSink final : public PayloadSink {
 public:
  Result<std::uint64_t> send_payload(Session&, std::string_view payload_json) override {
    if (broken) return fail(code::machine_network_unavailable);
    auto value = json::parse_strict(payload_json);
    EXPECT_TRUE(value) << payload_json;
    EXPECT_EQ(json::write(*value, json::KeyOrder::ascending), payload_json) << "keys ascending";
    sent.push_back(std::move(*value));
    return ++sequence;
  }
  std::vector<json::Value> of_type(std::string_view type) const {
    std::vector<json::Value> out;
    for (const auto& v : sent)
      if (v.at("type").as_string() == type) out.push_back(v);
    return out;
  }
  std::vector<json::Value> sent;
  std::uint64_t sequence = 0;
  bool broken = false;
};

class SessionMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = dp::testing::make_pipe_pair();
    ASSERT_TRUE(pair);
    worker_ = std::make_unique<dp::testing::ScriptedWorker>(
        std::move(pair->client), [this](const std::string& r) { return model_.answer(r); });
    session_.id = kSession;
    session_.console_session = 1;
    session_.worker = std::make_unique<dp::WorkerSession>(kSession, std::move(pair->server),
                                                          platform::ProcessHandle(), clock_);
    ASSERT_TRUE(dp::renew_lease(*session_.worker, seconds(10), true));
    auto displays = dp::list_displays(*session_.worker);
    ASSERT_TRUE(displays);
    session_.app.displays = *displays;
    session_.app.stream = {"main", "gen-1", 0, 0, 1280, 720};
    model_.generation = "gen-1";
    session_.app.input_allowed = true;
    session_.app.force_keyframe = true;
    const Instant now = clock_.now();
    session_.app.next_frame = now;
    session_.app.next_status_check = now + seconds(3600);
  }

  Status dispatch(std::string_view payload) {
    auto value = json::parse_strict(payload);
    EXPECT_TRUE(value) << payload;
    return dispatch_application_payload(session_, *value, context_);
  }
  std::size_t requests_of(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& r : worker_->requests())
      if (r.starts_with(R"({"kind":")" + std::string(kind) + "\"")) ++n;
    return n;
  }
  std::string input(std::string_view event, std::string_view tags = "") const {
    return R"({"type":"input","event":)" + std::string(event) + std::string(tags) + "}";
  }
  std::string tags() const {
    return R"(,"displayId":")" + session_.app.stream.display_id + R"(","streamGeneration":")" +
           session_.app.stream.stream_generation + R"(")";
  }
  // Services until a frame goes out, and acknowledges it with the current tags.
  std::uint64_t take_frame_and_ack() {
    const auto before = sink_.of_type("frame").size();
    EXPECT_TRUE(service_session_worker(session_, context_));
    EXPECT_EQ(sink_.of_type("frame").size(), before + 1);
    const std::uint64_t seq = sink_.sequence;
    EXPECT_TRUE(
        dispatch(R"({"type":"frame_ack","frameSequence":)" + std::to_string(seq) + tags() + "}"));
    return seq;
  }

  machine_store::testing::TestMachine root_;
  ShiftClock clock_;
  testing::WorkerModel model_;
  RecordingSink sink_;
  std::vector<std::optional<Instant>> sas_calls_;
  Status sas_result_;
  std::optional<platform::SessionInfoEx> info_;
  MessageContext context_{sink_, clock_,
                          [this](std::uint32_t, std::optional<Instant> lease) {
                            sas_calls_.push_back(lease);
                            return sas_result_;
                          },
                          [this](std::uint32_t) { return info_; }};
  std::unique_ptr<dp::testing::ScriptedWorker> worker_;
  Session session_;
};

TEST_F(SessionMessages, PingNeedsSixteenHexDigits) {
  for (const char* nonce : {"0123456789abcdef", "0123456789ABCDEF"})
    ASSERT_TRUE(dispatch(std::string(R"({"type":"ping","nonce":")") + nonce + "\"}"));
  for (const char* bad :
       {R"("0123456789abcde")", R"("0123456789abcdef0")", R"("0123456789abcdeg")", "16", "null"})
    ASSERT_TRUE(dispatch(std::string(R"({"type":"ping","nonce":)") + bad + "}"));
  const auto pongs = sink_.of_type("pong");
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(json::write(pongs[1], json::KeyOrder::ascending),
            R"({"nonce":"0123456789ABCDEF","type":"pong"})");
}

TEST_F(SessionMessages, InputIsForwardedOnlyWhenAllowedAndTaggedForTheCurrentStream) {
  const std::string key = R"({"type":"key_down","key_code":65})";
  session_.app.input_allowed = false;
  ASSERT_TRUE(dispatch(input(key)));
  session_.app.input_allowed = true;
  ASSERT_TRUE(dispatch(input(key, R"(,"displayId":"main","streamGeneration":"old")")));
  ASSERT_TRUE(dispatch(input(key, R"(,"displayId":"main")")));
  EXPECT_EQ(requests_of("input"), 0u);
  EXPECT_TRUE(sink_.sent.empty());

  // Untagged input passes until tags are required; the first delivery confirms input.
  ASSERT_TRUE(dispatch(input(key)));
  ASSERT_TRUE(dispatch(input(key, tags())));
  EXPECT_EQ(requests_of("input"), 2u);
  auto statuses = sink_.of_type("desktop_status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].at("inputAvailable").as_bool());
  EXPECT_EQ(statuses[0].at("displayId").as_string(), "main");

  session_.app.stream_tags_required = true;
  ASSERT_TRUE(dispatch(input(key)));
  EXPECT_EQ(requests_of("input"), 2u);

  // A display that is no longer listed with the stream's geometry takes no input.
  session_.app.displays[0].width = 1920;
  ASSERT_TRUE(dispatch(input(key, tags())));
  EXPECT_EQ(requests_of("input"), 2u);
}

TEST_F(SessionMessages, MalformedInputEventsEndTheDriver) {
  for (const char* event : {R"({"type":"key_down","key_code":0})", R"({"type":"fly"})", "5"})
    EXPECT_EQ(dispatch(input(event)).error().code(), "input_injection_failed") << event;
  EXPECT_EQ(dispatch(R"({"type":"input"})").error().code(), "input_injection_failed");
}

TEST_F(SessionMessages, WorkerInputRefusalsAreReportedAndClearTheConfirmation) {
  const std::string key = R"({"type":"key_down","key_code":65})";
  struct Case {
    std::string worker_code;
    std::string reported;
  };
  const Case cases[] = {{"input_elevation_required", "input_elevation_required"},
                        {"input_desktop_unavailable", "input_desktop_unavailable"},
                        {"something_else", "input_injection_failed"},
                        {"input_display_changed", "input_display_changed"}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(model_.mutex);
      model_.input_reply = R"({"error":")" + c.worker_code + R"("})";
    }
    session_.app.input_confirmed = true;
    ASSERT_TRUE(dispatch(input(key, tags())));
    const auto status = sink_.of_type("desktop_status").back();
    EXPECT_EQ(status.at("inputError").as_string(), c.reported) << c.worker_code;
    EXPECT_FALSE(status.at("inputAvailable").as_bool());
    EXPECT_FALSE(session_.app.input_confirmed);
  }
  // A changed display makes the stream switch and asks for a keyframe, so that the switch can end
  // even when the picture does not change.
  EXPECT_TRUE(session_.app.switching);
  EXPECT_TRUE(session_.app.force_keyframe);
}

TEST_F(SessionMessages, ProfilesSetTheRateAndMalformedOnesEndTheDriver) {
  ASSERT_TRUE(dispatch(R"({"type":"profile","value":"quality","showCursor":false})"));
  EXPECT_EQ(session_.app.profile.quality, 100);
  EXPECT_EQ(session_.app.profile.fps, 20u);
  EXPECT_FALSE(session_.app.profile.show_cursor);
  EXPECT_EQ(requests_of("profile"), 1u);
  ASSERT_TRUE(dispatch(R"({"type":"profile","value":"speed","showCursor":"no"})"));
  EXPECT_EQ(session_.app.profile.quality, 60);
  EXPECT_TRUE(session_.app.profile.show_cursor);
  for (
      const char* bad :
      {R"({"type":"profile","value":"fast"})", R"({"type":"profile"})",
       R"({"type":"profile","value":"good","displayId":"side"})",
       R"({"type":"profile","value":"good","displayId":"side","requestId":"r1"})",
       R"({"type":"profile","value":"good","displayId":5,"requestId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"})
    EXPECT_EQ(dispatch(bad).error().code(), "machine_authentication_failed") << bad;
}

TEST_F(SessionMessages, ADisplaySwitchDropsTheOldFrameAndHoldsKeysUntilTheNewKeyframe) {
  take_frame_and_ack();
  ASSERT_TRUE(service_session_worker(session_, context_));  // not yet: 40 ms not passed
  clock_.advance(milliseconds(40));
  ASSERT_TRUE(service_session_worker(session_, context_));
  ASSERT_TRUE(session_.app.pending_frame);
  const std::string old_generation = session_.app.stream.stream_generation;

  const std::string request = "0f8fad5b-d9cb-469f-a165-70867728950f";
  ASSERT_TRUE(dispatch(R"({"type":"profile","value":"balanced","displayId":"side","requestId":")" +
                       request + "\"}"));
  EXPECT_EQ(session_.app.stream.display_id, "side");
  EXPECT_NE(session_.app.stream.stream_generation, old_generation);
  EXPECT_FALSE(session_.app.pending_frame) << "the old stream's frame is not waited for";
  auto status = sink_.of_type("desktop_status").back();
  EXPECT_TRUE(status.at("monitorSwitching").as_bool());
  EXPECT_EQ(status.at("monitorRequestId").as_string(), request);
  EXPECT_EQ(status.at("displayId").as_string(), "side");
  EXPECT_FALSE(status.as_object().contains("monitorError"));

  // Keys down are held back while switching; releases go through.
  ASSERT_TRUE(dispatch(input(R"({"type":"key_down","key_code":65})", tags())));
  ASSERT_TRUE(dispatch(input(R"({"type":"key_up","key_code":65})", tags())));
  EXPECT_EQ(requests_of("input"), 1u);

  // The next frame is the new stream's keyframe, asked for at once; its acknowledgement ends the
  // switch.
  clock_.advance(milliseconds(40));
  take_frame_and_ack();
  EXPECT_TRUE(sink_.of_type("frame").back().at("keyframe").as_bool());
  EXPECT_EQ(sink_.of_type("frame").back().at("displayId").as_string(), "side");
  EXPECT_FALSE(session_.app.switching);
  EXPECT_FALSE(sink_.of_type("desktop_status").back().at("monitorSwitching").as_bool());
  EXPECT_TRUE(session_.app.stream_tags_required);
}

TEST_F(SessionMessages, DisplaySelectionErrorsAreReported) {
  const std::string head =
      R"({"type":"profile","value":"good","requestId":"0f8fad5b-d9cb-469f-a165-70867728950f","displayId":)";
  ASSERT_TRUE(dispatch(head + R"("nowhere"})"));
  auto status = sink_.of_type("desktop_status").back();
  EXPECT_EQ(status.at("monitorError").as_string(), "display_unavailable");
  EXPECT_EQ(status.at("displayId").as_string(), "main");
  {
    std::lock_guard lock(model_.mutex);
    model_.display_reply = R"({"error":"display_failed"})";
  }
  ASSERT_TRUE(dispatch(head + R"("side"})"));
  status = sink_.of_type("desktop_status").back();
  EXPECT_EQ(status.at("monitorError").as_string(), "display_failed");
  EXPECT_FALSE(status.as_object().contains("displayId"));
}

TEST_F(SessionMessages, FramesFollowTheProfileRateAndAckRules) {
  const std::uint64_t first = take_frame_and_ack();
  EXPECT_TRUE(sink_.of_type("frame").back().at("keyframe").as_bool());
  const auto frame = sink_.of_type("frame").back();
  for (const char* member :
       {"width", "height", "jpegBase64", "format", "screenWidth", "screenHeight", "x", "y",
        "patchWidth", "patchHeight", "keyframe", "displayId", "streamGeneration"})
    EXPECT_TRUE(frame.as_object().contains(member)) << member;
  EXPECT_FALSE(frame.as_object().contains("timestampMs"));

  // 25 frames a second: not before 40 ms.
  clock_.advance(milliseconds(20));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(requests_of("frame"), 1u);
  clock_.advance(milliseconds(20));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(requests_of("frame"), 2u);
  EXPECT_FALSE(sink_.of_type("frame").back().at("keyframe").as_bool());

  // An acknowledgement of another sequence changes nothing; the pending frame holds the next.
  ASSERT_TRUE(dispatch(R"({"type":"frame_ack","frameSequence":)" + std::to_string(first) + "}"));
  clock_.advance(milliseconds(100));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(requests_of("frame"), 2u);

  // Never acknowledged: given up after 3 seconds, and the next frame is a keyframe.
  clock_.advance(seconds(3));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(requests_of("frame"), 3u);
  EXPECT_TRUE(sink_.of_type("frame").back().at("keyframe").as_bool());

  // 20 frames a second under "quality": 50 ms apart.
  ASSERT_TRUE(dispatch(R"({"type":"profile","value":"quality"})"));
  EXPECT_FALSE(session_.app.pending_frame);
  clock_.advance(milliseconds(40));
  take_frame_and_ack();
  clock_.advance(milliseconds(45));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(requests_of("frame"), 4u);
  clock_.advance(milliseconds(5));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(requests_of("frame"), 5u);
}

TEST_F(SessionMessages, FramesThatCannotBeRelayed) {
  struct Case {
    std::string reply;
    bool status;  // reported as capture unavailable
  };
  const Case cases[] = {
      {R"({"frame":{"display_id":"main","stream_generation":"gen-1","width":1,"height":1,"timestamp_ms":1,"jpeg_base64":"","unchanged":true}})",
       false},
      {R"({"frame":{"display_id":"side","stream_generation":"gen-1","width":1,"height":1,"timestamp_ms":1,"jpeg_base64":"/9j/"}})",
       false},
      {"{}", false},
      {R"({"error":"service_worker_session_expired"})", true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(model_.mutex);
      model_.frame_reply = c.reply;
    }
    const auto statuses = sink_.of_type("desktop_status").size();
    session_.app.force_keyframe = false;
    clock_.advance(milliseconds(40));
    ASSERT_TRUE(service_session_worker(session_, context_)) << c.reply;
    EXPECT_TRUE(sink_.of_type("frame").empty()) << c.reply;
    EXPECT_FALSE(session_.app.pending_frame);
    EXPECT_EQ(sink_.of_type("desktop_status").size(), statuses + (c.status ? 1 : 0)) << c.reply;
    if (c.status) {
      const auto s = sink_.of_type("desktop_status").back();
      EXPECT_FALSE(s.at("captureAvailable").as_bool());
      EXPECT_EQ(s.at("inputError").as_string(), "input_desktop_unavailable");
      EXPECT_TRUE(session_.app.force_keyframe);
    }
  }
  // A sink that cannot send ends the driver.
  {
    std::lock_guard lock(model_.mutex);
    model_.frame_reply.clear();
  }
  sink_.broken = true;
  clock_.advance(milliseconds(40));
  EXPECT_EQ(service_session_worker(session_, context_).error().code(),
            "machine_network_unavailable");
}

TEST_F(SessionMessages, SecureAttentionIsRateLimitedAndAnswered) {
  ASSERT_TRUE(dispatch(R"({"type":"secure_attention"})"));
  clock_.advance(milliseconds(1500));
  ASSERT_TRUE(dispatch(R"({"type":"secure_attention"})"));
  EXPECT_EQ(sas_calls_.size(), 1u);
  EXPECT_EQ(sas_calls_[0], session_.worker->lease_deadline);
  clock_.advance(milliseconds(500));
  sas_result_ = fail(code::sas_policy_required);
  ASSERT_TRUE(dispatch(R"({"type":"secure_attention"})"));
  clock_.advance(seconds(2));
  sas_result_ = fail(code::sas_platform_unavailable);
  ASSERT_TRUE(dispatch(R"({"type":"secure_attention"})"));
  session_.app.input_allowed = false;
  clock_.advance(seconds(2));
  ASSERT_TRUE(dispatch(R"({"type":"secure_attention"})"));
  std::vector<std::string> states;
  for (const auto& s : sink_.of_type("secure_attention_status"))
    states.emplace_back(s.at("state").as_string());
  EXPECT_THAT(states, ::testing::ElementsAre("requested", "policy_required", "failed"));
}

TEST_F(SessionMessages, AudioAndWallpaperAreAnsweredAsUnavailable) {
  ASSERT_TRUE(dispatch(R"({"type":"audio_mode","enabled":true})"));
  ASSERT_TRUE(dispatch(R"({"type":"wallpaper_mode","visible":true})"));
  ASSERT_TRUE(dispatch(R"({"type":"wallpaper_mode","visible":"yes"})"));
  ASSERT_TRUE(dispatch(R"({"type":"clipboard"})"));
  ASSERT_EQ(sink_.sent.size(), 3u);
  EXPECT_EQ(
      json::write(sink_.sent[0], json::KeyOrder::ascending),
      R"({"available":false,"enabled":false,"error":"capture_unavailable","type":"audio_status"})");
  EXPECT_EQ(
      json::write(sink_.sent[1], json::KeyOrder::ascending),
      R"({"available":false,"error":"wallpaper_unavailable","requestedVisible":true,"type":"wallpaper_status","visible":false})");
  EXPECT_FALSE(sink_.sent[2].at("requestedVisible").as_bool());
}

TEST_F(SessionMessages, StatusChecksFollowTheLockStateAndTheDisplays) {
  session_.app.next_status_check = clock_.now();
  info_ = platform::SessionInfoEx{232, 1, 1, platform::kSessionFlagLocked};
  session_.app.pending_frame = PendingFrame{99, clock_.now(), false};  // no frame this time
  ASSERT_TRUE(service_session_worker(session_, context_));
  ASSERT_EQ(sink_.of_type("desktop_state").size(), 1u);
  EXPECT_EQ(sink_.of_type("desktop_state")[0].at("state").as_string(), "locked");
  EXPECT_TRUE(sink_.of_type("desktop_status").empty()) << "displays unchanged";

  // The same state is not sent again; answers that are too short, of another level or another
  // session are not used.
  for (const auto& bad : {platform::SessionInfoEx{231, 1, 1, platform::kSessionFlagUnlocked},
                          platform::SessionInfoEx{232, 2, 1, platform::kSessionFlagUnlocked},
                          platform::SessionInfoEx{232, 1, 2, platform::kSessionFlagUnlocked},
                          platform::SessionInfoEx{232, 1, 1, platform::kSessionFlagLocked}}) {
    info_ = bad;
    clock_.advance(seconds(1));
    ASSERT_TRUE(service_session_worker(session_, context_));
  }
  EXPECT_EQ(sink_.of_type("desktop_state").size(), 1u);

  // The main display changes size: it is selected again under a new generation.
  {
    std::lock_guard lock(model_.mutex);
    model_.displays =
        R"({"displays":[{"id":"main","name":"Main","left":0,"top":0,"width":1920,"height":1080,"is_primary":true}]})";
  }
  const std::string generation = session_.app.stream.stream_generation;
  clock_.advance(seconds(1));
  ASSERT_TRUE(service_session_worker(session_, context_));
  auto status = sink_.of_type("desktop_status").back();
  EXPECT_EQ(status.at("monitorError").as_string(), "display_changed");
  EXPECT_EQ(session_.app.stream.width, 1920u);
  EXPECT_NE(session_.app.stream.stream_generation, generation);
  EXPECT_EQ(status.at("monitors").as_array().size(), 1u);

  // The display goes away and a new primary appears: that one is taken.
  {
    std::lock_guard lock(model_.mutex);
    model_.displays =
        R"({"displays":[{"id":"tv","name":"TV","left":0,"top":0,"width":640,"height":480,"is_primary":true}]})";
  }
  clock_.advance(seconds(1));
  ASSERT_TRUE(service_session_worker(session_, context_));
  EXPECT_EQ(session_.app.stream.display_id, "tv");

  // No display at all: unavailable, and the worker lets go of input.
  {
    std::lock_guard lock(model_.mutex);
    model_.displays = R"({"displays":[]})";
  }
  clock_.advance(seconds(1));
  ASSERT_TRUE(service_session_worker(session_, context_));
  status = sink_.of_type("desktop_status").back();
  EXPECT_EQ(status.at("monitorError").as_string(), "display_unavailable");
  EXPECT_FALSE(status.at("captureAvailable").as_bool());
  EXPECT_EQ(requests_of("release"), 1u);
}

}  // namespace
}  // namespace zelvo::headless
