// The two sockets between the simulated service control manager and one service process it
// started (descriptors 3 and 4 in the service process). Every message is one fixed-size record on
// a SOCK_SEQPACKET socket.
//
//   status socket (4): service -> manager "connect" (the dispatcher), answered "connected";
//                      service -> manager "status" (SetServiceStatus), answered "recorded"
//   control socket (3): manager -> service "control" with a sequence number, answered
//                      "control_done" with the handler's result and the same number
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace zelvo::platform::posix {

enum class ChannelKind : std::uint32_t {
  connect = 1,
  connected = 2,
  status = 3,
  recorded = 4,
  control = 5,
  control_done = 6,
};

struct ChannelMessage {
  ChannelKind kind{};
  // status: state, controls accepted, win32 exit code, service exit code, check point, wait hint,
  //         service type; recorded / connected: [0] the error (0 for success);
  // control: [0] control, [1] sequence; control_done: [0] result, [1] sequence.
  std::uint32_t value[7]{};
};

inline bool send_channel_message(int fd, const ChannelMessage& message) {
  ssize_t n;
  do {
    n = ::send(fd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof message);
}

// One message if one is waiting; nullopt with errno EAGAIN when none is, or another errno (0 for
// the other end gone, EPROTO for a message of another size).
inline std::optional<ChannelMessage> receive_channel_message(int fd) {
  ChannelMessage message;
  ssize_t n;
  do {
    n = ::recv(fd, &message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof message)) return message;
  if (n == 0) errno = 0;
  if (n > 0) errno = EPROTO;
  return std::nullopt;
}

}  // namespace zelvo::platform::posix
