/*
 * Launches the desktop application as a worker in a console session under a copy of the service's
 * own token, then waits for it to connect to a freshly named pipe and checks that the connected
 * client is that process. It then runs strict one-request, one-reply exchanges, polling the pipe
 * against the session's Clock. Every failure marks the session broken, and each later exchange is
 * refused. The WorkerSession flags `broken_`, `closed_` and `verified_` and its reused buffers
 * carry state between calls. The expected order is `start_worker`, any number of `exchange` calls,
 * then `close_worker`, which the destructor also runs.
 */
#include "desktop_protocol/worker_channel.hpp"

#include "platform/console.hpp"
#include "platform/security.hpp"
#include "platform/token.hpp"
#include "service/install_checks.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::desktop_protocol {

namespace {

// Short names for the two codes used most often below.
constexpr std::string_view kUnavailable = code::service_worker_unavailable;
constexpr std::string_view kProtocolInvalid = code::service_worker_protocol_invalid;

}  // namespace

// Only a pointer to the clock is kept, so the Clock must outlive the session.
WorkerSession::WorkerSession(std::string session_id, platform::PipeHandle pipe,
                             platform::ProcessHandle process, Clock& clock)
    : session_id_(std::move(session_id)),
      pipe_(std::move(pipe)),
      process_(std::move(process)),
      clock_(&clock) {}

// A no-op when close_worker already ran, since it returns early on `closed_`.
WorkerSession::~WorkerSession() {
  close_worker(*this);
}

// Only the application path and pipe name are quoted. For example, pid 4321 and console 2 give
// `"APP" --service-desktop-worker "PIPE" 4321 SESSION 2`. The session id is written as given, and
// start_worker has already required it to parse as a UUID.
std::string worker_command_line(const std::filesystem::path& desktop_application,
                                std::string_view pipe_name, std::uint32_t service_process_id,
                                std::string_view session_id, std::uint32_t console_session_id) {
  std::string line;
  line += '"';
  line += desktop_application.string();
  line += "\" ";
  line += kWorkerOption;
  line += " \"";
  line += pipe_name;
  line += "\" ";
  line += std::to_string(service_process_id);
  line += ' ';
  line += session_id;
  line += ' ';
  line += std::to_string(console_session_id);
  return line;
}

// Clearing `verified_` makes close_worker skip the "stop" write to a pipe whose peer is not the
// started worker, while still waiting for and ending the process.
void close_unverified(WorkerSession& session) {
  session.verified_ = false;
  close_worker(session);
}

Result<std::unique_ptr<WorkerSession>> start_worker(
    const std::filesystem::path& desktop_application, std::string_view session_id,
    std::uint32_t console_session_id, Clock& clock) {
  using namespace platform;
  // Both zero and the no-console value are refused before any file, token or process work.
  if (console_session_id == 0 || console_session_id == kNoConsoleSession)
    return fail(code::service_worker_session_invalid);
  // Braced UUIDs pass, as the start tests use; empty and non-UUID text are refused.
  if (!Uuid::parse(session_id)) return fail(code::service_worker_session_invalid);
  // A path outside the protected install location, or a missing file, stops here before anything
  // is started.
  if (!service::sas_install_check(desktop_application))
    return fail(code::service_worker_protected_install_required);

  // Duplicate, query and adjust-privileges rights cover the later duplicate, user lookup and
  // privilege steps.
  auto own = open_process_token(kTokenDuplicate | kTokenQuery | kTokenAdjustPrivileges);
  if (!own) return fail(code::service_worker_identity_invalid);
  const auto user = token_user_sid(*own);
  // A service that is not LocalSystem is refused here, as the test that drops to an ordinary user
  // shows.
  if (!user || *user != sid::local_system) return fail(code::service_worker_identity_invalid);

  const auto tcb = lookup_privilege_value(kSeTcbPrivilege);
  // Any result other than `enabled`, including a privilege the token lacks, is refused.
  if (!tcb || enable_privilege(*own, *tcb) != AdjustPrivilegeResult::enabled)
    return fail(code::service_worker_privilege_required);

  // The session id is changed only on this duplicate, so the service's own token stays in its
  // session.
  auto worker_token = duplicate_primary_token(*own);
  if (!worker_token) return fail(code::service_worker_identity_invalid);
  if (!set_token_session_id(*worker_token, console_session_id))
    return fail(code::service_worker_privilege_required);

  const auto descriptor = parse_sddl(kWorkerPipeSddl);
  if (!descriptor) return fail(kUnavailable);

  // A fresh v4 UUID per start gives each worker its own pipe name, created before the process so
  // it exists when the worker connects.
  const std::string pipe_name = std::string(kWorkerPipePrefix) + Uuid::generate_v4().to_string();
  auto pipe = create_named_pipe(pipe_name, *descriptor, kPipeOutBuffer, kPipeInBuffer);
  if (!pipe) return fail(kUnavailable);

  const std::string command_line = worker_command_line(
      desktop_application, pipe_name, current_process_id(), session_id, console_session_id);
  auto process =
      create_process_as_user(*worker_token, desktop_application, command_line, kWorkerDesktop);
  if (!process) return fail(kUnavailable);
  // The pid is read before the handle moves into the session, for the client check after
  // connecting.
  const std::uint32_t worker_pid = process->process_id();
  const Instant deadline = clock.now() + kConnectTimeout;

  // The session exists before connecting so that every failure path can end the started process
  // through close_unverified.
  auto session = std::make_unique<WorkerSession>(std::string(session_id), std::move(*pipe),
                                                 std::move(*process), clock);
  // Polls every kConnectPoll while the pipe is still listening. Any other state, or reaching the
  // deadline, ends the worker; for a worker that never connects this takes about 3 s plus the 1200
  // ms stop grace.
  while (true) {
    const auto state = connect_named_pipe(session->pipe_);
    if (state == PipeConnect::connected) break;
    if (state != PipeConnect::listening || clock.now() >= deadline) {
      close_unverified(*session);
      return fail(kUnavailable);
    }
    clock.sleep_for(kConnectPoll);
  }

  const auto client = named_pipe_client_process_id(session->pipe_);
  // If another process took the pipe first, the client pid differs from the launched worker's.
  if (!client || *client != worker_pid) {
    close_unverified(*session);
    return fail(code::service_worker_identity_invalid);
  }
  return session;
}

Result<const Reply*> exchange(WorkerSession& s, const WorkerRequest& request) {
  using namespace platform;
  // Checked first so that a broken or closed session never reads or writes the pipe again.
  if (s.broken_ || s.closed_) return fail(kUnavailable);
  // Every failure from here on marks the session broken before returning its code.
  auto broken = [&s](std::string_view code) {
    s.broken_ = true;
    return fail(code);
  };

  encode_request(request, s.request_text_);
  // Exactly kMaxMessageBytes is still sent; one byte more is refused before anything is written.
  if (s.request_text_.size() >= kMaxMessageBytes + 1) return broken(kProtocolInvalid);

  // Anything waiting before the request is written came unasked.
  const auto stale = peek_named_pipe(s.pipe_);
  if (!stale) return broken(kUnavailable);
  if (*stale > 0) return broken(kProtocolInvalid);

  const auto written = write_pipe_message(s.pipe_, s.request_text_);
  // A short write is treated as a transport failure, like a failed one.
  if (!written || *written != s.request_text_.size()) return broken(kUnavailable);

  Clock& clock = *s.clock_;
  // The 3 s reply wait starts after the write and polls every kReplyPoll until bytes are waiting.
  const Instant deadline = clock.now() + kReplyTimeout;
  std::size_t available = 0;
  while (true) {
    const auto peeked = peek_named_pipe(s.pipe_);
    if (!peeked) return broken(kUnavailable);
    if (*peeked > 0) {
      available = *peeked;
      break;
    }
    if (clock.now() >= deadline) return broken(kUnavailable);
    clock.sleep_for(kReplyPoll);
  }
  // The size is refused from the peek alone, before anything is read.
  if (available > kMaxMessageBytes) return broken(kProtocolInvalid);

  // The buffer is sized to the limit once and reused by later exchanges.
  if (s.reply_buffer_.size() != kMaxMessageBytes) s.reply_buffer_.resize(kMaxMessageBytes);
  const auto read = read_pipe_message(s.pipe_, s.reply_buffer_);
  // A failed read counts as a protocol error, not as unavailable.
  if (!read) return broken(kProtocolInvalid);

  // One reply per request: a second message behind it would answer the next request.
  const auto behind = peek_named_pipe(s.pipe_);
  // A failed peek here is not treated as an error. A second message that arrives after this peek
  // is caught by the unasked check of the next exchange.
  if (behind && *behind > 0) return broken(kProtocolInvalid);

  const std::string_view text(s.reply_buffer_.data(), *read);
  // Decoded into the reused reply; a frame's image text may view `reply_buffer_`, so the returned
  // pointer holds only until the next exchange or close.
  if (!decode_reply(text, s.parser_, s.reply_)) return broken(kProtocolInvalid);
  return &s.reply_;
}

void close_worker(WorkerSession& s) {
  using namespace platform;
  // Set first so that repeated calls, including the destructor's, do nothing.
  if (s.closed_) return;
  s.closed_ = true;
  // "stop" is sent only to a verified peer over a live pipe, even when the session is broken; the
  // write's result is ignored.
  if (s.verified_ && s.pipe_.valid()) {
    encode_request(request::Stop{s.session_id_}, s.request_text_);
    [[maybe_unused]] auto ignored = write_pipe_message(s.pipe_, s.request_text_);
  }
  // Sessions built over a default ProcessHandle skip the wait. Otherwise the worker gets
  // kStopGrace to exit and is terminated if it has not, ignoring the result.
  if (s.process_.valid()) {
    if (!wait_for_process(s.process_, kStopGrace, *s.clock_)) [[maybe_unused]]
      bool ended = terminate_process(s.process_, 0);
  }
  // Assigning empty handles releases the pipe and the process.
  s.pipe_ = PipeHandle();
  s.process_ = ProcessHandle();
  // The last frame may view the reply buffer: drop both together.
  s.reply_ = {};
  s.reply_buffer_ = {};
}

}  // namespace zelvo::desktop_protocol
