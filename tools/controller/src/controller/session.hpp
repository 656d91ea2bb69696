// One remote session as a controller runs it: ask the server for a grant and keep renewing it,
// open the session's WebSocket, run the Noise initiator against the host and check the host's
// key, then exchange application messages (acknowledge and keep frames, follow the desktop's
// status, send pings, input, display and profile requests and Ctrl+Alt+Del), and end the grant.
//
// Everything runs on the calling thread in one loop whose waits are at most 10 ms; `stop` ends
// it from another thread or a signal handler. Events are reported as JSON lines through `print`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/net.hpp"
#include "noise/primitives.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::controller {

// The stream profiles a host knows.
bool is_profile_name(std::string_view name);

struct Action {
  enum class Kind { ping, move, click, text, key, switch_display, profile, secure_attention };
  Kind kind = Kind::ping;
  double x = 0, y = 0;         // move: 0 to 1 of the display
  std::string text;            // text: the text; profile: the profile name
  std::uint32_t key_code = 0;  // key: 1 to 255
  std::string spelling;        // as given, for the report
};

// A comma list of: ping, move:X:Y, click, text:STRING, key:CODE, switch, profile:NAME, cad.
// nullopt when any item is not one of these or has a value out of range.
std::optional<std::vector<Action>> parse_actions(std::string_view list);

// A display identifier as a file name: letters, digits, '-' and '_' kept, every run of other
// characters turned into one '_', '_' trimmed from both ends, at most 64 characters; "display"
// when nothing is left. "\\.\DISPLAY1" gives "DISPLAY1".
std::string sanitize_display_id(std::string_view id);

struct RunOptions {
  ServerEndpoint server;
  noise::KeyPair key = noise::KeyPair::generate();
  std::string host_device;  // the host's device identifier (64 hex digits)
  noise::PublicKey host_key{};
  std::string controller_device;  // empty: derived from the key
  bool input_allowed = false;
  std::uint64_t lease_ms = 10'000;
  Duration renew_every = seconds(2);
  // How long to run once verified; zero runs until stopped or until the server ends the session.
  Duration run_for = Duration::zero();
  // The host must answer and confirm within this time.
  Duration handshake_timeout = seconds(30);
  std::vector<Action> actions;
  Duration action_every = seconds(1);
  // Pings besides those of the actions; zero sends none.
  Duration ping_every = Duration::zero();
  std::optional<std::string> profile;  // sent once verified
  std::optional<std::filesystem::path> out_dir;
  Duration progress_every = seconds(1);
  Duration request_timeout = seconds(10);
  const std::atomic<bool>* stop = nullptr;
  Clock* clock = nullptr;  // the real clock when null
};

struct Summary {
  std::string session_id;
  std::string controller_device;
  std::string verification_code;  // empty until verified
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;       // JPEG bytes of the frames
  std::uint64_t wire_bytes = 0;  // WebSocket message bytes received
  double seconds = 0;            // since verification
  std::uint64_t pings = 0;
  std::vector<double> rtt_ms;  // one per pong, in arrival order
  std::map<std::string, std::uint64_t> frames_per_display;
  std::vector<std::string> files;
  std::optional<json::Value> desktop_status;  // the last one
  std::optional<std::string> desktop_state;
  std::vector<std::string> secure_attention;  // the states of the replies, in order
  bool ended = false;                         // the server ended the session
  std::optional<Error> error;

  double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

// Median and 99th percentile (nearest rank) of `samples`; nullopt when empty.
std::optional<double> percentile(std::vector<double> samples, double p);

// {"event":"summary",...}
std::string summary_json(const Summary& summary);

using Print = std::function<void(std::string_view line)>;

// Runs one session to its end and returns what happened; `summary.error` is set on failure (the
// grant is ended in every case the server still has it).
Summary run_session(const RunOptions& options, const Print& print);

}  // namespace zelvo::controller
