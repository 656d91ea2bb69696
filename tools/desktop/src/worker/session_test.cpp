// The worker's request handling in process, with a test clock for the lease and the motion.
#include "worker/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "worker/jpeg.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::desktop {
namespace {

const std::string kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kGeneration = "0b1c2d3e-4f50-4a61-8b72-c3d4e5f60718";
// kPrimary holds the display id already escaped as JSON text, so it is spliced into requests
// verbatim and compared against written JSON, not against parsed strings.
const std::string kPrimary = R"(\\\\.\\DISPLAY1)";  // as written inside JSON text

// Every helper builds the request text by hand, with "kind" first and the session id second;
// `rest` must start with a comma when it is not empty.
std::string req(const std::string& kind, const std::string& rest = "") {
  return R"({"kind":")" + kind + R"(","session_id":")" + kSession + "\"" + rest + "}";
}
std::string renew(std::uint64_t ms, bool input = true) {
  return req("renew", ",\"lease_ms\":" + std::to_string(ms) +
                          ",\"input_allowed\":" + (input ? "true" : "false"));
}
std::string select(const std::string& id = kPrimary, const std::string& gen = kGeneration) {
  return req("display", R"(,"display_id":")" + id + R"(","stream_generation":")" + gen + "\"");
}
// `tags` holds two raw JSON values split at the first comma, for display_id and stream_generation;
// the default "null,null" sends both as null, so neither value may itself contain a comma.
std::string profile(unsigned max_width, unsigned fps, const std::string& tags = "null,null") {
  const auto comma = tags.find(',');
  return req("profile", ",\"max_width\":" + std::to_string(max_width) +
                            ",\"quality\":80,\"fps\":" + std::to_string(fps) +
                            ",\"show_cursor\":true,\"display_id\":" + tags.substr(0, comma) +
                            ",\"stream_generation\":" + tags.substr(comma + 1));
}
std::string frame(bool force = false) {
  return req("frame", std::string(",\"force_keyframe\":") + (force ? "true" : "false"));
}
std::string input(const std::string& event, const std::string& tags = "null,null") {
  const auto comma = tags.find(',');
  return req("input", ",\"event\":" + event + ",\"display_id\":" + tags.substr(0, comma) +
                          ",\"stream_generation\":" + tags.substr(comma + 1));
}

class WorkerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session logs input into a fresh temporary directory, so each test starts with no log
    // file, and TearDown removes the directory.
    char pattern[] = "/tmp/zelvo-desktop-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_.emplace(kSession, clock_, log_path());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  json::Object ask(const std::string& request) {
    const std::string text = session_->handle(request);
    auto value = json::parse_strict(text);
    EXPECT_TRUE(value && value->is_object()) << text;
    if (!value || !value->is_object()) return {};
    const auto& object = value->get_object();
    // Every reply has exactly the three members error, frame and displays, whatever the request.
    EXPECT_EQ(object.size(), 3u) << text;
    return object;
  }
  // The reply's "error", or "" for null.
  std::string error_of(const std::string& request) {
    const auto reply = ask(request);
    const auto* e = reply.if_contains("error");
    // An absent error, a null error and a non-string error all read as "", the same as success.
    return e && e->is_string() ? std::string(e->get_string()) : std::string();
  }
  json::Object frame_of(const std::string& request) {
    const auto reply = ask(request);
    const auto* f = reply.if_contains("frame");
    EXPECT_TRUE(f && f->is_object()) << json::write(json::Value(reply), json::KeyOrder::as_stored);
    return f && f->is_object() ? f->get_object() : json::Object();
  }
  void start_session(unsigned fps = 0) {
    // Lease, selection and profile are set up in this order because without the renew the other
    // two would be refused as expired.
    ASSERT_EQ(error_of(renew(10000)), "");
    ASSERT_EQ(error_of(select()), "");
    ASSERT_EQ(error_of(profile(0, fps)), "");
  }
  std::vector<std::string> log_lines() {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path log_path() const { return dir_ / "input.jsonl"; }

  std::filesystem::path dir_;
  TestClock clock_;
  std::optional<WorkerSession> session_;
};

TEST_F(WorkerSessionTest, LeaseComesFromRenewAndRunsOut) {
  // Without a lease only renew and stop are served.
  EXPECT_EQ(error_of(req("displays")), "service_worker_session_expired");
  // A zero lease leaves the lease expired, so even this renew is answered with the expired error,
  // and the next request is still refused.
  EXPECT_EQ(error_of(renew(0)), "service_worker_session_expired");
  EXPECT_EQ(error_of(req("displays")), "service_worker_session_expired");

  // A longer lease is capped at 10 seconds.
  EXPECT_EQ(error_of(renew(30000)), "");
  // renew(30000) grants only 10000 ms: at 9999 ms the lease is still live, and one more
  // millisecond, reaching the deadline exactly, expires it for every kind of request listed below.
  clock_.advance(milliseconds(9999));
  EXPECT_EQ(error_of(req("displays")), "");
  clock_.advance(milliseconds(1));
  for (const auto& r : {req("displays"), select(), frame(), req("release"),
                        input(R"({"KeyDown":{"key_code":65}})"), profile(0, 25)})
    EXPECT_EQ(error_of(r), "service_worker_session_expired") << r;

  // Renewal brings it back; stop is answered either way.
  EXPECT_EQ(error_of(renew(1)), "");
  EXPECT_EQ(error_of(req("displays")), "");
  // The 1 ms lease has run out by now, yet stop is still answered without an error.
  clock_.advance(milliseconds(5));
  EXPECT_FALSE(session_->stopped());
  EXPECT_EQ(error_of(req("stop")), "");
  EXPECT_TRUE(session_->stopped());
}

TEST_F(WorkerSessionTest, RefusesMalformedRequestsWithACode) {
  // A live lease comes first so that each case fails for its own reason and not for an expired
  // lease.
  ASSERT_EQ(error_of(renew(10000)), "");
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // Cases cover unparsable text, bytes after the object, a missing session id, a duplicated key,
  // an unknown kind, an extra or missing member, wrong member types and out-of-range numbers such
  // as quality 256 and max_width 2^32; a foreign session id and an unknown display have their own
  // codes, and a frame with no selection is display_unavailable.
  struct Case {
    std::string request;
    std::string code;
  } cases[] = {
      {"", "service_worker_protocol_invalid"},
      {"{", "service_worker_protocol_invalid"},
      {"[]", "service_worker_protocol_invalid"},
      {req("displays") + "x", "service_worker_protocol_invalid"},
      {R"({"kind":"displays"})", "service_worker_protocol_invalid"},
      {R"({"kind":"displays","session_id":")" + kSession + R"(","kind":"stop"})",
       "service_worker_protocol_invalid"},
      {req("reboot"), "service_worker_protocol_invalid"},
      {req("displays", R"(,"extra":1)"), "service_worker_protocol_invalid"},
      {req("frame"), "service_worker_protocol_invalid"},
      {req("frame", R"(,"force_keyframe":1)"), "service_worker_protocol_invalid"},
      {req("renew", R"(,"lease_ms":-1,"input_allowed":true)"), "service_worker_protocol_invalid"},
      {req("display", R"(,"display_id":null,"stream_generation":"g")"),
       "service_worker_protocol_invalid"},
      {req("profile",
           R"(,"max_width":0,"quality":256,"fps":25,"show_cursor":true,"display_id":null,"stream_generation":null)"),
       "service_worker_protocol_invalid"},
      {req("profile",
           R"(,"max_width":4294967296,"quality":70,"fps":25,"show_cursor":true,"display_id":null,"stream_generation":null)"),
       "service_worker_protocol_invalid"},
      {R"({"kind":"stop","session_id":")" + other + "\"}", "service_worker_session_invalid"},
      {select("nope"), "display_unavailable"},
      {frame(), "display_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.request), c.code) << c.request;
  // The stop with the foreign session id was refused, so the session has not stopped.
  EXPECT_FALSE(session_->stopped());
  EXPECT_EQ(json::parse_strict(WorkerSession::oversized_reply())->at("error"),
            "service_worker_protocol_invalid");
}

TEST_F(WorkerSessionTest, AppliesAndLogsValidInputOnly) {
  start_session();
  // Tags naming the selected display and generation; input sent with null tags is applied as well.
  const std::string tags = "\"" + kPrimary + "\",\"" + kGeneration + "\"";
  struct Case {
    std::string event;
    std::string tags;
    std::string code;  // "" when applied
  } cases[] = {
      {R"({"MouseMove":{"x":1.0,"y":0}})", tags, ""},
      {R"({"MouseMove":{"x":1.0001,"y":0}})", tags, "input_injection_failed"},
      {R"({"MouseMove":{"x":0.5,"y":0.5,"z":0}})", tags, "input_injection_failed"},
      {R"({"MouseButtonDown":{"button":"Left"}})", "null,null", ""},
      {R"({"MouseButtonUp":{"button":"left"}})", tags, "input_injection_failed"},
      {R"({"MouseWheel":{"delta_x":0,"delta_y":-120}})", tags, ""},
      {R"({"MouseWheel":{"delta_x":0,"delta_y":1e39}})", tags, "input_injection_failed"},
      {R"({"KeyDown":{"key_code":255}})", tags, ""},
      {R"({"KeyUp":{"key_code":0}})", tags, "input_injection_failed"},
      {R"({"KeyUp":{"key_code":256}})", tags, "input_injection_failed"},
      {R"({"TextInput":{"text":")" + std::string(4096, 'a') + "\"}}", tags, ""},
      {R"({"TextInput":{"text":")" + std::string(4097, 'a') + "\"}}", tags,
       "input_injection_failed"},
      {R"({"KeyDown":{"key_code":1},"KeyUp":{"key_code":1}})", tags, "input_injection_failed"},
      {R"({"Tap":{}})", tags, "input_injection_failed"},
      {R"({"KeyDown":{"key_code":65}})", "\"" + kPrimary + "\",\"stale\"", "input_display_changed"},
      {R"({"KeyDown":{"key_code":65}})", R"("\\\\.\\DISPLAY2",null)", "input_display_changed"},
  };
  // The bounds exercised above: x and y within 0 to 1, key codes 1 to 255, text up to 4096
  // characters, button names with exact case, exactly one known event kind per request; a stale
  // generation or another display gets input_display_changed instead.
  std::size_t applied = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(input(c.event, c.tags)), c.code) << c.event;
    if (c.code.empty()) ++applied;
  }
  // Only applied events reach the log, so its line count equals the number of cases expected to
  // succeed.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), applied);
  // The event is written back in normalized form: the request's 1.0 appears as 1, and keys are in
  // ascending order.
  EXPECT_EQ(lines[0], R"({"display_id":")" + kPrimary +
                          R"(","event":{"MouseMove":{"x":1,"y":0}},)" + R"("session_id":")" +
                          kSession + R"(","stream_generation":")" + kGeneration + "\"}");
  // The second event was sent with null tags, yet its line names the selected display, the one it
  // was applied to.
  EXPECT_EQ(lines[1].find(R"({"display_id":")" + kPrimary +
                          R"(","event":{"MouseButtonDown":{"button":"Left"}})"),
            0u);

  // Input needs permission and a selected display.
  EXPECT_EQ(error_of(renew(10000, false)), "");
  // With input_allowed false the lease is live but input is refused with input_injection_failed.
  EXPECT_EQ(error_of(input(R"({"KeyDown":{"key_code":65}})")), "input_injection_failed");
  EXPECT_EQ(error_of(renew(10000, true)), "");
  // "release" lets go of what is held and keeps the selection: input and frames go on.
  EXPECT_EQ(error_of(req("release")), "");
  // After release the selection stands, so this input is applied and adds one log line.
  EXPECT_EQ(error_of(input(R"({"KeyDown":{"key_code":65}})")), "");
  EXPECT_EQ(log_lines().size(), applied + 1);
  // The applied input marks the picture changed, so the next frame carries an image.
  EXPECT_EQ(frame_of(frame()).at("unchanged"), false);
}

TEST(Scene, ReleaseLetsGoOfHeldButtonsAndKeys) {
  const DisplayInfo& primary = synthetic_displays()[0];
  // The probe renders the primary display at 320 by 180 with the cursor shown and reads the pixel
  // at row 90, column 160: (90*320 + 160)*3 = 86880 is its red byte and 86882 its blue byte.
  const auto pointer_red = [&](const Scene& scene) {
    const RgbImage image = scene.render(primary, 320, 180, true);
    // The pointer sits in the middle of the display.
    const std::size_t at = (static_cast<std::size_t>(90) * 320 + 160) * 3;
    return image.pixels[at] == 255 && image.pixels[at + 2] == 0;
  };
  Scene scene;
  EXPECT_FALSE(pointer_red(scene));
  scene.apply(MouseButtonChange{MouseButton::left, true});
  scene.apply(KeyChange{65, true});
  // Holding a button and a key together turns the pointer red.
  EXPECT_TRUE(pointer_red(scene));
  // release_input reports true when it let go of something and false when nothing was held.
  EXPECT_TRUE(scene.release_input());
  EXPECT_FALSE(pointer_red(scene));
  EXPECT_FALSE(scene.release_input());  // nothing held any more
}

TEST_F(WorkerSessionTest, PatternMovesAtMostAtTheProfileRate) {
  // At fps 25 the pattern may step once every 1000/25 = 40 ms.
  start_session(25);
  // The first frame after the selection is a key frame even without force.
  auto f = frame_of(frame());
  EXPECT_EQ(f.at("keyframe"), true);
  EXPECT_EQ(f.at("unchanged"), false);
  EXPECT_EQ(frame_of(frame()).at("unchanged"), true);
  // 39 ms is short of the 40 ms step, so this frame is unchanged with an empty jpeg_base64; one
  // more millisecond reaches the step.
  clock_.advance(milliseconds(39));
  f = frame_of(frame());
  EXPECT_EQ(f.at("unchanged"), true);
  EXPECT_EQ(f.at("jpeg_base64"), "");
  clock_.advance(milliseconds(1));
  f = frame_of(frame());
  EXPECT_EQ(f.at("unchanged"), false);
  // A frame produced by motion alone is not a key frame.
  EXPECT_EQ(f.at("keyframe"), false);
  // A forced key frame comes even when nothing moved; input counts as a change.
  f = frame_of(frame(true));
  EXPECT_EQ(f.at("unchanged"), false);
  EXPECT_EQ(f.at("keyframe"), true);
  EXPECT_EQ(frame_of(frame()).at("unchanged"), true);
  // The forced key frame used up the change, so only this input makes the next frame differ.
  EXPECT_EQ(error_of(input(R"({"MouseMove":{"x":0.25,"y":0.75}})")), "");
  EXPECT_EQ(frame_of(frame()).at("unchanged"), false);
  // A profile change and a new selection each start with a key frame.
  EXPECT_EQ(error_of(profile(0, 25)), "");
  EXPECT_EQ(frame_of(frame()).at("keyframe"), true);
  // Selecting the same display and generation again likewise starts with a key frame.
  EXPECT_EQ(error_of(select()), "");
  EXPECT_EQ(frame_of(frame()).at("keyframe"), true);
}

TEST_F(WorkerSessionTest, FramesAreJpegsOfTheSelectionAtTheProfileSize) {
  // The scaled size keeps the aspect ratio: 1280x720 at max_width 640 gives 640x360, 1024x768 at
  // 100 gives 100x75, and 4000, above the screen width, leaves 1280x720 unscaled.
  ASSERT_EQ(error_of(renew(10000)), "");
  const std::string second = R"(\\\\.\\DISPLAY2)";
  struct Case {
    std::string display;
    unsigned max_width;
    std::uint64_t width, height, screen_width, screen_height;
  } cases[] = {
      {kPrimary, 0, 1280, 720, 1280, 720},    {kPrimary, 640, 640, 360, 1280, 720},
      {kPrimary, 4000, 1280, 720, 1280, 720}, {second, 0, 1024, 768, 1024, 768},
      {second, 100, 100, 75, 1024, 768},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(error_of(select(c.display)), "");
    ASSERT_EQ(error_of(profile(c.max_width, 25)), "");
    const auto f = frame_of(frame());
    // The id is compared as written JSON text because the expected value is in its escaped form.
    EXPECT_EQ(json::write(json::Value(f.at("display_id")), json::KeyOrder::as_stored),
              "\"" + c.display + "\"");
    EXPECT_EQ(f.at("stream_generation"), json::Value(kGeneration));
    EXPECT_EQ(f.at("width"), c.width);
    EXPECT_EQ(f.at("height"), c.height);
    EXPECT_EQ(f.at("screen_width"), c.screen_width);
    EXPECT_EQ(f.at("screen_height"), c.screen_height);
    // patch_width equals the full screen width in every case, not the scaled width.
    EXPECT_EQ(f.at("patch_width"), c.screen_width);
    EXPECT_EQ(f.at("format"), "jpeg");
    // The image is checked by decoding base64 and then JPEG, and its dimensions must match the
    // width and height members.
    const auto bytes = base64_decode(f.at("jpeg_base64").get_string());
    ASSERT_TRUE(bytes);
    const auto image = decode_jpeg(*bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
  }
  // A profile for another selection is not applied.
  EXPECT_EQ(error_of(profile(0, 25, "\"" + second + "\",\"old\"")), "display_changed");
}

}  // namespace
}  // namespace zelvo::desktop
