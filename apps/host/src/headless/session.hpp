// One remote session as the session driver keeps it: the grant it came from, its desktop worker,
// its secure channel to the controller, and the application state of the stream.
//
// A session belongs to the driver's thread. It is worked on through `SessionEntry` only, which
// refuses a second entry while one is active, so no handler can reach a session that another
// handler up the stack is still changing.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_protocol/messages.hpp"
#include "desktop_protocol/worker_channel.hpp"
#include "peer/host_channel.hpp"
#include "peer/secure_channel.hpp"
#include "zelvo/common/clock.hpp"

namespace zelvo::headless {

struct StreamProfile {
  std::uint8_t quality = 70;
  std::uint32_t fps = 25;
  bool show_cursor = true;
};

struct CurrentStream {
  std::string display_id;
  std::string stream_generation;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PendingFrame {
  std::uint64_t sequence = 0;  // the secure sequence of the message that carried it
  Instant sent{};
  bool keyframe = false;
};

// What the stream and the controller's requests have made of a session.
struct ApplicationState {
  bool input_allowed = false;
  StreamProfile profile;
  CurrentStream stream;
  std::vector<desktop_protocol::Display> displays;
  bool force_keyframe = true;
  bool input_confirmed = false;
  bool switching = false;
  bool stream_tags_required = false;
  std::optional<std::string> monitor_request_id;
  std::optional<std::string> monitor_error;
  std::optional<PendingFrame> pending_frame;
  Instant next_frame{};
  Instant next_status_check{};
  std::optional<std::string> last_lock_state;  // "locked" or "unlocked" as last sent
  std::optional<Instant> last_secure_attention;
};

struct Session {
  std::string id;  // the grant's identifier, as the server gave it
  std::string host_device;
  std::string controller_device;
  std::uint32_t console_session = 0;
  Instant created{};
  Instant lease_deadline{};
  std::unique_ptr<desktop_protocol::WorkerSession> worker;
  std::optional<peer::HostChannel> channel;
  peer::ControllerKeys trusted;  // this session's copy of the trusted controller keys
  std::uint64_t last_envelope_sequence = 0;
  std::uint64_t last_secure_sequence = 0;  // highest application sequence accepted from the peer
  std::uint64_t send_sequence = 0;         // application sequence of the host's messages
  ApplicationState app;
  json::StrictParser parser;  // for the controller's application messages
  bool busy = false;          // set while a `SessionEntry` holds the session

  bool verified() const {
    return channel && channel->state() == peer::HostChannel::State::verified;
  }
};

// Marks a session as being worked on for its lifetime. Entering a session that is already entered
// is a programming error: the driver never calls back into a session from its own handlers.
class SessionEntry {
 public:
  explicit SessionEntry(Session& session) : session_(session) {
    assert(!session.busy && "a session is entered twice");
    session_.busy = true;
  }
  ~SessionEntry() { session_.busy = false; }
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

 private:
  Session& session_;
};

}  // namespace zelvo::headless
