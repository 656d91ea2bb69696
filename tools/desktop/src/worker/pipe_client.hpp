// The client end of a message-mode named pipe. On this machine `\\.\pipe\NAME` is the Unix
// SOCK_SEQPACKET socket `$ZELVO_MACHINE_ROOT/system/pipes/NAME`: one message per send, message
// boundaries kept by the socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::desktop {

inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

class PipeClient {
 public:
  // Connects to the pipe `name` (the full `\\.\pipe\NAME` text), trying again every 10 ms while
  // it does not exist or does not accept yet, until `timeout` has passed on `clock`. Both socket
  // buffers are sized for messages of `max_message` bytes.
  static Result<PipeClient> connect(std::string_view name, Clock& clock, Duration timeout,
                                    std::size_t max_message);

  PipeClient(PipeClient&& other) noexcept;
  PipeClient& operator=(PipeClient&& other) noexcept;
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  ~PipeClient();

  // The process id of the pipe's server.
  Result<pid_t> server_process_id() const;

  enum class Received { message, closed, too_large };
  // Waits for the next message and stores it in `out`; a message of more than `max_message`
  // bytes is discarded and reported as too large. Failures: "service_worker_unavailable".
  Result<Received> read(std::string& out);
  // Waits at most `timeout` for a message (or the end of the pipe) to be ready to read; false
  // when none came in time.
  bool wait_readable(Duration timeout) const;
  enum class Sent { message, closed };
  // Sends `message` as one message; a pipe whose other end has gone is reported as closed.
  // Failures: "service_worker_unavailable".
  Result<Sent> write(std::string_view message);

 private:
  PipeClient(int fd, std::size_t max_message) : fd_(fd), max_message_(max_message) {}
  int fd_ = -1;
  std::size_t max_message_ = 0;
};

}  // namespace zelvo::desktop
