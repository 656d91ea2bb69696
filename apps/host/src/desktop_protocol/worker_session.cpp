/*
 * Wraps each request the driver sends to a desktop worker in the session's lease check, and turns
 * exchange failures and refusals carried in the reply into a Status or Result. Every operation
 * except renew_lease reads lease_deadline before sending, and renew_lease is the only one that
 * writes it, so a session must be renewed before anything else works. start_worker_session chains
 * renewal, display listing, primary selection and profile in that order, and stops at the first
 * failure.
 */
#include "desktop_protocol/worker_session.hpp"

#include "zelvo/common/uuid.hpp"

namespace zelvo::desktop_protocol {

namespace {

// The lease must still run at this instant.
Status check_lease(const WorkerSession& session) {
  // An unset deadline fails like a past one, and a clock reading equal to the deadline already
  // counts as expired: a 5 s lease followed by a 5 s clock advance is refused.
  if (!session.lease_deadline || !(session.clock().now() < *session.lease_deadline))
    return fail(code::service_worker_session_expired);
  return {};
}

// Lease check, then one exchange. A reply that carries "error" is the request's failure with that
// code: a worker that refuses an input event or a display selection must not be taken as having
// done it (input would be reported available while keys are lost; a stream the worker never took
// would drop every frame).
Status send_checked(WorkerSession& session, const WorkerRequest& request) {
  if (auto lease = check_lease(session); !lease) return lease;
  auto reply = exchange(session, request);
  // A failed exchange passes its error through unchanged; only a reply that actually arrived is
  // looked at for "error".
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)->error) return fail(*(*reply)->error);
  return {};
}

}  // namespace

Status renew_lease(WorkerSession& session, Duration lease, bool input_allowed) {
  // Whole milliseconds; a negative duration counts as none.
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(lease).count();
  // Checked on the signed count before the unsigned cast. Both 500 µs, which truncates to 0, and
  // minus five seconds fail here, with the deadline untouched and nothing sent.
  if (whole <= 0) return fail(code::service_worker_session_expired);
  // Examples: 2500 µs becomes 2 ms, and 30 s becomes 30000, which is cut to 10000.
  const std::uint64_t lease_ms =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(whole), kMaxLeaseMs);
  // The new deadline stands even if the exchange below fails.
  session.lease_deadline = session.clock().now() + std::chrono::milliseconds(lease_ms);
  const auto reply =
      exchange(session, request::Renew{session.session_id(), lease_ms, input_allowed});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status send_input(WorkerSession& session, const WorkerInputEvent& event,
                  const std::optional<std::string>& display_id,
                  const std::optional<std::string>& stream_generation) {
  return send_checked(session,
                      request::Input{session.session_id(), event, display_id, stream_generation});
}

Status select_display(WorkerSession& session, std::string_view display_id,
                      std::string_view stream_generation) {
  return send_checked(session, request::Display{session.session_id(), std::string(display_id),
                                                std::string(stream_generation)});
}

Result<std::vector<Display>> list_displays(WorkerSession& session) {
  if (auto lease = check_lease(session); !lease) return std::unexpected(lease.error());
  const auto reply = exchange(session, request::Displays{session.session_id()});
  if (!reply) return std::unexpected(reply.error());
  // Checked again because the lease may run out while the worker is answering; the displays are
  // then discarded and the expiry is returned instead.
  if (auto lease = check_lease(session); !lease) return std::unexpected(lease.error());
  if (!(*reply)->displays) return fail(code::input_display_unavailable);
  return *(*reply)->displays;
}

Result<const Reply*> request_frame(WorkerSession& session, bool force_keyframe) {
  if (auto lease = check_lease(session); !lease) return std::unexpected(lease.error());
  auto reply = exchange(session, request::Frame{session.session_id(), force_keyframe});
  if (!reply) return reply;
  // The same second check as in list_displays. The reply's own "error" is left for the caller.
  if (auto lease = check_lease(session); !lease) return std::unexpected(lease.error());
  return reply;
}

Status set_profile(WorkerSession& session, std::uint8_t quality, std::uint32_t fps,
                   bool show_cursor, const std::optional<std::string>& display_id,
                   const std::optional<std::string>& stream_generation) {
  // The fixed 0 is sent as "max_width".
  return send_checked(session, request::Profile{session.session_id(), 0, quality, fps, show_cursor,
                                                display_id, stream_generation});
}

Status release_session(WorkerSession& session) {
  return send_checked(session, request::Release{session.session_id()});
}

Result<DisplaySelection> start_worker_session(WorkerSession& session, Duration lease,
                                              bool input_allowed) {
  if (auto s = renew_lease(session, lease, input_allowed); !s) return std::unexpected(s.error());
  auto displays = list_displays(session);
  if (!displays) return std::unexpected(displays.error());
  const Display* primary = nullptr;
  // The first display marked primary in the worker's order wins. With the displays "side" then
  // "main", only "main" is primary, so it is chosen.
  for (const auto& d : *displays) {
    if (d.is_primary) {
      primary = &d;
      break;
    }
  }
  if (primary == nullptr) return fail(code::input_display_unavailable);
  // A new generation is made on every start and shared by the selection and the profile request
  // that follows it.
  DisplaySelection selection{primary->id, Uuid::generate_v4().to_string()};
  if (auto s = select_display(session, selection.display_id, selection.stream_generation); !s)
    return std::unexpected(s.error());
  if (auto s = set_profile(session, kDefaultQuality, kDefaultFps, true, selection.display_id,
                           selection.stream_generation);
      !s)
    return std::unexpected(s.error());
  return selection;
}

}  // namespace zelvo::desktop_protocol
