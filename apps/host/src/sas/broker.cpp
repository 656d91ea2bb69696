#include "sas/broker.hpp"

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/impersonation.hpp"
#include "platform/named_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/process_query.hpp"
#include "platform/security.hpp"
#include "platform/thread.hpp"
#include "platform/token.hpp"
#include "sas/policy.hpp"
#include "sas/send.hpp"

namespace zelvo::sas {

namespace {

constexpr std::string_view kThreadName = "zelvo-service-sas";
// The first request must never be rate-limited: the last accepted one lies this far back.
constexpr Duration kNeverAccepted = seconds(2);

struct Configuration {
  BrokerMode mode;
  std::uint32_t expected_pid;
  std::string enrolled_sid;
  std::filesystem::path helper_path;
};

// Desktop-host mode: the client runs the desktop application as the enrolled user in a user
// session.
bool desktop_application_client(std::uint32_t pid, const Configuration& config) {
  const auto process = platform::open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process) return false;
  const auto image = platform::query_full_process_image_name(*process);
  if (!image) return false;
  const auto canonical_image = platform::canonicalize(*image);
  const auto canonical_helper = platform::canonicalize(config.helper_path);
  if (!canonical_image || !canonical_helper ||
      !platform::same_path(*canonical_image, *canonical_helper))
    return false;
  const auto token = platform::open_process_token(*process, platform::kTokenQuery);
  if (!token) return false;
  // Byte for byte: a SID written in another case is another SID here.
  const auto user = platform::token_user_sid(*token);
  if (!user || *user != config.enrolled_sid) return false;
  const auto session = platform::token_session_id(*token);
  return session && *session != 0;
}

bool verify_client(platform::PipeHandle& pipe, const Configuration& config) {
  const auto pid = platform::named_pipe_client_process_id(pipe);
  if (!pid) return false;
  if (config.mode == BrokerMode::per_process) return *pid == config.expected_pid;
  return desktop_application_client(*pid, config);
}

}  // namespace

struct Broker::State {
  std::atomic<bool> stop{false};
  platform::PipeHandle pipe;
  std::string pipe_name;
  Configuration config;
  Clock* clock = nullptr;
  Instant last_accepted{};
};

namespace {

enum class Request { valid, invalid, stopped_or_late };

// Waits for the one request until `deadline`: the next message must be exactly the 8 request
// bytes.
Request read_request(Broker::State& state, Instant deadline) {
  Clock& clock = *state.clock;
  while (!state.stop.load() && clock.now() < deadline) {
    const auto available = platform::peek_named_pipe(state.pipe);
    if (!available) return Request::invalid;
    if (*available == 0) {
      clock.sleep_for(kRequestPoll);
      continue;
    }
    if (*available > kPipeBufferBytes) return Request::invalid;
    std::array<char, kPipeBufferBytes> buffer{};
    const auto size = platform::read_pipe_message(state.pipe, buffer);
    if (!size || std::string_view(buffer.data(), *size) != kSasRequest) return Request::invalid;
    return Request::valid;
  }
  return Request::stopped_or_late;
}

std::string_view accept_request(Broker::State& state) {
  state.last_accepted = state.clock->now();
  if (!check_secure_attention_policy()) return code::sas_policy_required;
  const auto sent = send_secure_attention(
      [&state] { return platform::impersonate_named_pipe_client(state.pipe); });
  if (!sent)
    return sent.error() == code::sas_identity_invalid ? code::sas_identity_invalid
                                                      : code::sas_platform_unavailable;
  return code::sas_requested;
}

std::string_view decide_reply(Broker::State& state, bool verified, Instant deadline) {
  if (!verified) return code::sas_identity_invalid;
  if (read_request(state, deadline) != Request::valid) return code::sas_request_invalid;
  if (state.stop.load()) return code::sas_session_expired;
  // Less than one whole second since the last accepted request.
  const auto since = state.clock->now() - state.last_accepted;
  if (std::chrono::duration_cast<seconds>(since).count() == 0) return code::sas_rate_limited;
  return accept_request(state);
}

// Throws away what the client sent and the reply did not consume (a request refused unread, a
// message too large). Disconnecting discards whatever is still in the pipe, the reply included,
// so lingering must wait for the client to read it: left in place, the unread request would look
// like something written after the reply and end the linger before the client had its answer.
void discard_unread(Broker::State& state) {
  std::array<char, 4096> buffer{};
  for (int i = 0; i < 64; ++i) {
    const auto available = platform::peek_named_pipe(state.pipe);
    if (!available || *available == 0) return;
    platform::read_pipe_message(state.pipe, buffer);
  }
}

// After the reply: until the client has closed or written more, the broker stops, or the linger
// time is over.
void linger(Broker::State& state) {
  Clock& clock = *state.clock;
  const Instant end = clock.now() + kLinger;
  while (!state.stop.load() && clock.now() < end) {
    const auto available = platform::peek_named_pipe(state.pipe);
    if (!available || *available > 0) return;
    clock.sleep_for(kLingerPoll);
  }
}

// No client yet: wait for one, looking at the stop flag every 10 ms. Waiting on the pipe rather
// than sleeping and trying to connect each time halves the system calls of an idle broker, which
// are most of what it costs.
void wait_for_client(Broker::State& state) {
  while (!state.stop.load()) {
    switch (platform::wait_for_named_pipe_client(state.pipe, kAcceptPoll)) {
      case platform::PipeWait::timed_out:
        continue;
      case platform::PipeWait::client:
        return;
      case platform::PipeWait::failed:
        state.clock->sleep_for(kAcceptPoll);  // the connect attempt tells what went wrong
        return;
    }
  }
}

void serve(Broker::State& state) {
  platform::set_current_thread_name(kThreadName);
  Clock& clock = *state.clock;
  state.last_accepted = clock.now() - kNeverAccepted;
  while (!state.stop.load()) {
    switch (platform::connect_named_pipe(state.pipe)) {
      case platform::PipeConnect::listening:
        wait_for_client(state);
        continue;
      case platform::PipeConnect::closing:
        // The client left before it was looked at: nobody to answer. Drop its connection so the
        // pipe listens again.
        platform::disconnect_named_pipe(state.pipe);
        continue;
      case platform::PipeConnect::failed:
        return;  // the handle stays valid; dropping it still works
      case platform::PipeConnect::connected:
        break;
    }
    const bool verified = verify_client(state.pipe, state.config);
    const Instant deadline = clock.now() + kRequestDeadline;
    const std::string_view reply = decide_reply(state, verified, deadline);
    discard_unread(state);
    platform::write_pipe_message(state.pipe, reply);  // a client that left gets nothing
    linger(state);
    platform::disconnect_named_pipe(state.pipe);
  }
}

}  // namespace

std::string broker_pipe_name(BrokerMode mode, std::uint32_t process_id) {
  if (mode == BrokerMode::desktop_host) return std::string(kDesktopHostPipeName);
  return std::string(kPerProcessPipePrefix) + std::to_string(process_id);
}

Broker::Broker(std::unique_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

Broker::~Broker() {
  stop();
}

Broker::Broker(Broker&&) noexcept = default;

Broker& Broker::operator=(Broker&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Broker::stop() {
  if (state_) state_->stop.store(true);
  if (thread_.joinable()) thread_.join();
  if (state_) state_->pipe = platform::PipeHandle();  // the name is free again
}

const std::string& Broker::pipe_name() const {
  return state_->pipe_name;
}

namespace {

// "S-1-" and dash-separated decimal parts: nothing that could end the access-control entry the
// SID is written into and add one of its own.
bool well_formed_sid(std::string_view sid) {
  if (sid.size() < 4 || (sid[0] != 'S' && sid[0] != 's') || sid.substr(1, 3) != "-1-" ||
      sid.size() > 184)
    return false;
  bool digit_before = false;
  for (const char c : sid.substr(4)) {
    if (c == '-' && digit_before) {
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return digit_before;
}

}  // namespace

Result<Broker> start_broker(BrokerMode mode, std::uint32_t expected_pid, std::string enrolled_sid,
                            std::filesystem::path helper_path, Clock& clock) {
  if (!well_formed_sid(enrolled_sid)) return fail(code::sas_pipe_unavailable);
  // LocalSystem fully, the enrolled user read and write, nobody else.
  const auto descriptor = platform::parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;" + enrolled_sid + ")");
  if (!descriptor) return fail(code::sas_pipe_unavailable);
  auto state = std::make_unique<Broker::State>();
  state->pipe_name = broker_pipe_name(mode, expected_pid);
  auto pipe = platform::create_named_pipe(state->pipe_name, *descriptor, kPipeBufferBytes,
                                          kPipeBufferBytes);
  if (!pipe) return fail(code::sas_pipe_unavailable);
  state->pipe = std::move(*pipe);
  state->config =
      Configuration{mode, expected_pid, std::move(enrolled_sid), std::move(helper_path)};
  state->clock = &clock;
  std::thread thread;
  try {
    thread = std::thread([raw = state.get()] { serve(*raw); });
  } catch (const std::system_error&) {
    return fail(code::sas_pipe_unavailable);  // the pipe closes with `state`
  }
  return Broker(std::move(state), std::move(thread));
}

}  // namespace zelvo::sas
