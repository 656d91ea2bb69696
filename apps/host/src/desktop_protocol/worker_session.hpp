// The operations the session driver performs on a desktop worker, with the lease rules: every
// operation but `renew_lease` fails with "service_worker_session_expired", sending nothing, once
// the lease deadline has passed (or before the first renewal); `renew_lease` moves the deadline
// before it sends, so a renewal that then fails still stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_protocol/messages.hpp"
#include "desktop_protocol/worker_channel.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::desktop_protocol {

// The longest lease a worker is given at once.
inline constexpr std::uint64_t kMaxLeaseMs = 10'000;

inline constexpr std::uint8_t kDefaultQuality = 70;
inline constexpr std::uint32_t kDefaultFps = 25;

// Gives the worker a lease of `lease` (whole milliseconds, at most 10000) and the input
// permission. A lease under one millisecond is "service_worker_session_expired".
Status renew_lease(WorkerSession& session, Duration lease, bool input_allowed);

Status send_input(WorkerSession& session, const WorkerInputEvent& event,
                  const std::optional<std::string>& display_id,
                  const std::optional<std::string>& stream_generation);

Status select_display(WorkerSession& session, std::string_view display_id,
                      std::string_view stream_generation);

// The worker's displays in its order; a reply without "displays" is "input_display_unavailable".
Result<std::vector<Display>> list_displays(WorkerSession& session);

// The reply to a frame request (its "frame" and "error" go to the worker relay); valid until the
// next exchange on the session or its close (the image text views the session's reply buffer).
Result<const Reply*> request_frame(WorkerSession& session, bool force_keyframe);

Status set_profile(WorkerSession& session, std::uint8_t quality, std::uint32_t fps,
                   bool show_cursor, const std::optional<std::string>& display_id,
                   const std::optional<std::string>& stream_generation);

Status release_session(WorkerSession& session);

// The display selection a session streams.
struct DisplaySelection {
  std::string display_id;
  std::string stream_generation;
};

// The first exchanges with a freshly connected worker: the lease, the displays, the primary
// display under a new stream generation, and the default profile (quality 70, 25 frames per
// second, cursor shown). No primary display: "input_display_unavailable".
Result<DisplaySelection> start_worker_session(WorkerSession& session, Duration lease,
                                              bool input_allowed);

}  // namespace zelvo::desktop_protocol
