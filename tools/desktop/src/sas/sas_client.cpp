#include "sas/sas_client.hpp"

#include <unistd.h>

#include "worker/pipe_client.hpp"

namespace zelvo::desktop {

namespace {

constexpr Duration kConnectTimeout = seconds(3);
// The broker answers within its 500 ms request deadline; this leaves room for a busy machine.
constexpr Duration kReplyTimeout = seconds(3);
constexpr std::size_t kMaxReply = 64;

}  // namespace

std::string own_sas_pipe_name() {
  return std::string(kPerProcessSasPipePrefix) + std::to_string(::getpid());
}

Result<std::string> send_sas_request(std::string_view pipe_name, Clock& clock) {
  const auto unavailable = fail(code::sas_pipe_unavailable);
  const Instant deadline = clock.now() + kConnectTimeout;
  for (;;) {
    auto pipe = PipeClient::connect(pipe_name, clock, deadline - clock.now(), kMaxReply);
    if (!pipe) return unavailable;
    const auto sent = pipe->write(kSasRequest);
    if (!sent) return unavailable;
    if (*sent == PipeClient::Sent::message) {
      if (!pipe->wait_readable(kReplyTimeout)) return unavailable;
      std::string reply;
      const auto received = pipe->read(reply);
      if (!received) return unavailable;
      if (*received == PipeClient::Received::message && !reply.empty()) return reply;
    }
    // Closed unanswered: the pipe's one instance was busy with another client and this one was
    // turned away unread. Try again while there is time.
    if (clock.now() >= deadline) return unavailable;
    clock.sleep_for(milliseconds(10));
  }
}

int run_send_sas(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string pipe(kDesktopHostSasPipe);
  if (args.size() > 1) {
    err << "Usage: zelvo-desktop.exe " << kSendSasOption << " [PIPE | " << kOwnPipeOption << "]\n";
    return 2;
  }
  if (args.size() == 1) pipe = args[0] == kOwnPipeOption ? own_sas_pipe_name() : args[0];
  const auto reply = send_sas_request(pipe);
  if (!reply) {
    err << "Error: " << describe(reply.error()) << '\n';
    return 1;
  }
  out << *reply << std::endl;
  return *reply == code::sas_requested ? 0 : 1;
}

}  // namespace zelvo::desktop
