/*
 * Worker mode's entry: the four arguments are validated, a pipe is connected with a 3-second
 * timeout and the kMaxMessage limit, and a pipe whose server process differs from the one named on
 * the command line is refused. Each received message then goes to one WorkerSession, and exactly
 * one reply is written back, the fixed oversized reply for messages over the limit. The loop
 * returns 0 when the peer closes or after the reply to a stop; every failure prints one error line
 * and returns 1.
 */
#include "worker/worker_mode.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "worker/pipe_client.hpp"
#include "worker/session.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::desktop {
namespace {

constexpr Duration kConnectTimeout = seconds(3);

// Plain decimal digits only: no sign, no spaces, no leading '+'.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // Over 10 digits fits neither target type, and the cap keeps v within 64 bits; "99999999999" is
  // refused here, while "2147483648" passes this check but exceeds int32_t below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<std::filesystem::path> input_log_path() {
  const char* root = std::getenv("ZELVO_MACHINE_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root) / "desktop" / "input.jsonl";
}

int failed(std::ostream& err, const Error& error) {
  err << "Error: " << describe(error) << '\n';
  return 1;
}

}  // namespace

Result<WorkerArguments> parse_worker_arguments(std::span<const std::string> args) {
  const auto invalid = fail(code::service_worker_session_invalid);
  if (args.size() != 4) return invalid;
  WorkerArguments out;

  out.pipe_name = args[0];
  const std::string_view pipe = out.pipe_name;
  if (!pipe.starts_with(kWorkerPipePrefix)) return invalid;
  const std::string_view pipe_uuid = pipe.substr(kWorkerPipePrefix.size());
  const auto uuid = Uuid::parse(pipe_uuid);
  // The text must equal the UUID written back by to_string, so only that one spelling of it is
  // accepted.
  if (!uuid || uuid->to_string() != pipe_uuid) return invalid;

  const auto pid = parse_decimal<std::int32_t>(args[1]);
  if (!pid || *pid == 0) return invalid;
  out.service_process_id = *pid;

  if (!Uuid::parse(args[2])) return invalid;
  out.session_id = args[2];

  const auto console = parse_decimal<std::uint32_t>(args[3]);
  // "4294967295" parses to 0xFFFFFFFF and is refused here alongside 0.
  if (!console || *console == 0 || *console == 0xFFFFFFFFU) return invalid;
  out.console_session_id = *console;
  return out;
}

int run_worker(std::span<const std::string> args, std::ostream& err) {
  const auto arguments = parse_worker_arguments(args);
  if (!arguments) return failed(err, arguments.error());

  Clock& clock = real_clock();
  auto pipe = PipeClient::connect(arguments->pipe_name, clock, kConnectTimeout, kMaxMessage);
  if (!pipe) return failed(err, pipe.error());
  // Serve only the service that started this worker.
  const auto server = pipe->server_process_id();
  if (!server) return failed(err, server.error());
  if (*server != arguments->service_process_id)
    return failed(err, Error(code::service_worker_identity_invalid));

  WorkerSession session(arguments->session_id, clock, input_log_path());
  std::string request;
  for (;;) {
    const auto received = pipe->read(request);
    if (!received) return failed(err, received.error());
    if (*received == PipeClient::Received::closed) return 0;
    const std::string reply = *received == PipeClient::Received::too_large
                                  ? WorkerSession::oversized_reply()
                                  : session.handle(request);
    const auto sent = pipe->write(reply);
    if (!sent) return failed(err, sent.error());
    // The worker ends only after the stop reply has been written, so the service gets its answer
    // first.
    if (*sent == PipeClient::Sent::closed || session.stopped()) return 0;
  }
}

}  // namespace zelvo::desktop
