// The worker's side of the request and reply exchange with the host service: one request message
// in, exactly one reply message out.
//
// Requests are JSON objects tagged by "kind" ("renew", "input", "display", "displays", "frame",
// "profile", "release", "stop"), each carrying the "session_id" the worker was started for.
// Replies are {"error":…,"frame":…,"displays":…} with the members in that order.
//
// Lease: there is none until the first "renew"; a renew grants min(lease_ms, 10000) ms from the
// moment it arrives (0 leaves the lease expired). Every request other than "renew" and "stop"
// made without a live lease gets the error "service_worker_session_expired".
//
// Frames: the selected display's test pattern, scaled down to the profile's "max_width" (0 means
// full size), encoded as JPEG at the profile's quality. The pattern moves one step at most every
// 1000/fps ms (at fps 0 it moves only through input). A frame request when nothing changed since
// the last image gets a frame marked "unchanged" with an empty image; a forced request, the first
// frame after a display selection or a profile change, is a key frame.
//
// Input: each applied event is appended as one JSON line to the input log (when one is given):
// {"display_id":…,"event":{…},"session_id":…,"stream_generation":…}, keys in ascending order,
// the event in its request form, the display and generation it was applied to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "worker/scene.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::desktop {

// The largest request or reply, in bytes.
inline constexpr std::size_t kMaxMessage = 1'810'000;
// The longest lease a renew grants.
inline constexpr std::uint64_t kMaxLeaseMs = 10'000;

class WorkerSession {
 public:
  WorkerSession(std::string session_id, Clock& clock,
                std::optional<std::filesystem::path> input_log);

  // The reply to one request message.
  std::string handle(std::string_view request);
  // The reply to a request too large to be read.
  static std::string oversized_reply();
  // True once "stop" has been answered.
  bool stopped() const noexcept { return stopped_; }

 private:
  struct Selection {
    const DisplayInfo* display;
    std::string generation;
  };

  Result<std::string> dispatch(const json::Fields& request, std::string_view kind);
  Result<std::string> on_renew(const json::Fields& request);
  Result<std::string> on_input(const json::Fields& request);
  Result<std::string> on_display(const json::Fields& request);
  Result<std::string> on_profile(const json::Fields& request);
  Result<std::string> on_frame(const json::Fields& request);
  bool lease_live() const;
  void record_input(std::string_view event_json);

  std::string session_id_;
  Clock& clock_;
  std::optional<std::filesystem::path> input_log_;
  json::StrictParser parser_;

  std::optional<Instant> lease_deadline_;
  bool input_allowed_ = false;
  bool stopped_ = false;

  // Profile.
  std::uint32_t max_width_ = 0;
  int quality_ = 70;
  std::uint32_t fps_ = 25;
  bool show_cursor_ = true;

  std::optional<Selection> selection_;
  Scene scene_;
  Instant last_step_;
  bool changed_ = true;       // the picture differs from the last image sent
  bool keyframe_due_ = true;  // the next image is a key frame
};

}  // namespace zelvo::desktop
