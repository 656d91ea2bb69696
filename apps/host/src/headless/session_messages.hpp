// What a verified session exchanges with its controller: the controller's application payloads
// (ping, input, profile and display selection, frame acknowledgement, audio and wallpaper modes,
// Ctrl+Alt+Del) and, once per driver pass, the relay of the desktop worker's lock state, displays
// and frames to the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "headless/session.hpp"
#include "platform/console.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::headless {

inline constexpr Duration kPendingFrameLimit = seconds(3);
inline constexpr Duration kStatusCheckInterval = seconds(1);
inline constexpr Duration kSecureAttentionInterval = seconds(2);

// How a session's payloads reach its controller.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  // Sends `payload_json` (the JSON text of one object, keys ascending) as the session's next
  // application message, sealed; returns the secure sequence that carried it.
  virtual Result<std::uint64_t> send_payload(Session& session, std::string_view payload_json) = 0;
};

// What the session messages reach beyond the session: its controller and the machine.
struct MessageContext {
  PayloadSink& sink;
  Clock& clock;
  // The direct Ctrl+Alt+Del request for a worker process and its lease.
  std::function<Status(std::uint32_t, std::optional<Instant>)> secure_attention;
  // The console session's information (lock state).
  std::function<std::optional<platform::SessionInfoEx>(std::uint32_t)> session_info;
};

// The real machine's secure attention request and session information.
MessageContext machine_message_context(PayloadSink& sink, Clock& clock);

// One complete application payload from the controller. An error ends the driver: a malformed
// profile ("machine_authentication_failed"), a malformed input event ("input_injection_failed"),
// or a reply that could not be sent.
Status dispatch_application_payload(Session& session, const json::Value& payload,
                                    MessageContext& context);

// Once per pass for a verified session whose lease runs: lock state and displays every second,
// the 3 s limit on an unacknowledged frame, and the next frame at the profile's rate. An error
// (a status or frame that could not be sent) ends the driver.
Status service_session_worker(Session& session, MessageContext& context);

// "desktop_status" for the session's current state.
Status send_desktop_status(Session& session, bool capture_available,
                           std::optional<std::string_view> input_error, MessageContext& context);

// Seals `payload_json` as the session's next application message ({"payload","sequence",
// "sessionId"}, written into `message`, which is reused) and hands each record payload to
// `send_envelope`; returns the secure sequence that carried it. The session's sequence advances
// once the records are sealed. Needs a verified channel ("peer_verification_required").
Result<std::uint64_t> seal_application_payload(
    Session& session, std::string_view payload_json, std::string& message,
    const std::function<Status(std::string_view record_payload)>& send_envelope);

// The "frame" payload for a worker frame (keys ascending), appended to `out`.
void append_frame_payload(const desktop_protocol::Frame& frame, std::string& out);

}  // namespace zelvo::headless
