// Test support: a scripted desktop worker with two displays that answers frames for the stream it
// was last told to show, served on a real pipe.
#pragma once

#include <mutex>
#include <string>

#include "desktop_protocol/worker_test_support.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::headless::testing {

namespace dp = desktop_protocol;

// Holds the scripted worker's state under one mutex. `answer` parses each request, picks a reply
// by its "kind", and a "display" request sets the display and stream generation that later frames
// carry.
struct WorkerModel {
  std::mutex mutex;
  std::string displays =
      R"({"displays":[{"id":"main","name":"Main","left":0,"top":0,"width":1280,"height":720,"is_primary":true},)"
      R"({"id":"side","name":"Side","left":1280,"top":0,"width":800,"height":600,"is_primary":false}]})";
  std::string display = "main";
  std::string generation;
  std::string input_reply = "{}";
  std::string display_reply = "{}";
  std::string frame_reply;  // overrides the frame when set

  dp::testing::Answer answer(const std::string& request) {
    std::lock_guard lock(mutex);
    auto value = json::parse_strict(request);
    const auto& o = value->as_object();
    const std::string kind(o.at("kind").as_string());
    if (kind == "displays") return dp::testing::reply(displays);
    if (kind == "input") return dp::testing::reply(input_reply);
    if (kind == "display") {
      // The switch is recorded only while the reply is the default "{}". Scripting another reply
      // leaves `display` and `generation` unchanged, so later frames keep the earlier stream.
      if (display_reply == "{}") {
        display = std::string(o.at("display_id").as_string());
        generation = std::string(o.at("stream_generation").as_string());
      }
      return dp::testing::reply(display_reply);
    }
    if (kind == "frame") {
      if (!frame_reply.empty()) return dp::testing::reply(frame_reply);
      // Each frame echoes `force_keyframe` as "keyframe" and carries the current display and
      // generation. Its size stays 1280x720 even after a switch to "side".
      const bool key = o.at("force_keyframe").as_bool();
      return dp::testing::reply(
          R"({"frame":{"display_id":")" + display + R"(","stream_generation":")" + generation +
          R"(","width":1280,"height":720,"timestamp_ms":1,"jpeg_base64":"/9j/",)" +
          R"("keyframe":)" + (key ? "true" : "false") + "}}");
    }
    // Any other kind gets an empty object.
    return dp::testing::reply("{}");
  }
};

}  // namespace zelvo::headless::testing
