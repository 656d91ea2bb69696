/*
 * Maps a pipe name `\\.\pipe\NAME` to the SOCK_SEQPACKET Unix socket NAME under
 * $ZELVO_MACHINE_ROOT/system/pipes and wraps the connected descriptor in a move-only PipeClient.
 * connect checks the short name, builds the socket address, sizes both socket buffers and retries
 * every 10 ms on the "not there or not accepting yet" errors until its deadline. Once connected,
 * write sends one whole message, wait_readable polls for input, and read takes one message into a
 * buffer one byte larger than max_message so that an oversized message can be detected. The
 * destructor and move assignment close the descriptor the object holds.
 */
#include "worker/pipe_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace zelvo::desktop {
namespace {

// Every failure of connect, read and write reports this one code; send_sas_request maps any
// failure to its own code instead.
constexpr std::string_view kUnavailable = code::service_worker_unavailable;

// Owns a descriptor only while connect is running: release hands it to the PipeClient so that this
// destructor leaves it open, and -1 means nothing is held.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes any descriptor already held before taking the new one, so calling it again does not
  // leak.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// With the variable unset or empty no pipe can exist, so connect fails at once instead of retrying
// until its deadline.
std::optional<std::filesystem::path> pipe_directory() {
  const char* root = std::getenv("ZELVO_MACHINE_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root) / "system" / "pipes";
}

// Fits `path` into a socket address; a path too long for it is reached through an O_PATH handle
// of its directory (`dir_fd`, kept open by the caller for the duration of the connect).
bool make_address(const std::filesystem::path& dir, std::string_view name, Fd& dir_fd,
                  sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / std::string(name)).string();
  // The test uses >= because addr was zeroed, and one byte must stay free for the terminating NUL.
  // On Linux sun_path is 108 bytes, so a path of 107 characters fits and one of 108 takes the
  // fallback.
  if (path.size() >= sizeof(addr.sun_path)) {
    // The directory is opened only once across retries; dir_fd belongs to connect and stays open
    // until connect returns.
    if (dir_fd.get() < 0) dir_fd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return false;
    // The fd path resolves through the open directory, so only the short name adds length. For
    // example, descriptor 5 gives "/proc/self/fd/5/NAME".
    path = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + std::string(name);
    if (path.size() >= sizeof(addr.sun_path)) return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Socket buffers large enough for one whole message; as root the system limit is passed by.
void size_buffers(int fd, std::size_t max_message) {
  // Example: a max_message of 64 gives 64 * 2 + 65536 = 65664 bytes. The FORCE options need
  // privilege; when one fails, the normal option is set, and the kernel caps it at the system
  // limit.
  const int size = static_cast<int>(max_message * 2 + 65536);
  for (const auto& [normal, forced] :
       {std::pair{SO_SNDBUF, SO_SNDBUFFORCE}, std::pair{SO_RCVBUF, SO_RCVBUFFORCE}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, normal, &size, sizeof size);
  }
}

}  // namespace

Result<PipeClient> PipeClient::connect(std::string_view name, Clock& clock, Duration timeout,
                                       std::size_t max_message) {
  // Any name without the `\\.\pipe\` prefix is refused before the filesystem is touched.
  if (!name.starts_with(kPipePrefix)) return fail(kUnavailable);
  const std::string_view short_name = name.substr(kPipePrefix.size());
  // Refusing empty, ".", "..", slashes and NUL keeps the short name a single entry inside the pipe
  // directory.
  if (short_name.empty() || short_name == "." || short_name == ".." ||
      short_name.find('/') != std::string_view::npos ||
      short_name.find('\0') != std::string_view::npos)
    return fail(kUnavailable);
  const auto dir = pipe_directory();
  if (!dir) return fail(kUnavailable);

  // The deadline is fixed once; a timeout of zero still allows exactly one attempt, because the
  // check comes after it.
  const Instant deadline = clock.now() + timeout;
  Fd dir_fd(-1);
  for (;;) {
    sockaddr_un addr;
    // An address that cannot be built, for example because the directory cannot be opened yet,
    // counts as a retryable miss.
    if (make_address(*dir, short_name, dir_fd, addr)) {
      // A new socket is made for each attempt; the Fd of a failed attempt closes it at the end of
      // the iteration.
      Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) return fail(kUnavailable);
      size_buffers(fd.get(), max_message);
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return PipeClient(fd.release(), max_message);
      // Only a missing socket, a refused connection or EAGAIN is retried; any other errno ends
      // connect at once.
      if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return fail(kUnavailable);
    }
    if (clock.now() >= deadline) return fail(kUnavailable);
    clock.sleep_for(milliseconds(10));
  }
}

// The moved-from object is left with -1, so its destructor closes nothing.
PipeClient::PipeClient(PipeClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), max_message_(other.max_message_) {}

PipeClient& PipeClient::operator=(PipeClient&& other) noexcept {
  if (this != &other) {
    // Closes its own descriptor before taking the other's, which avoids a leak when both are open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    max_message_ = other.max_message_;
  }
  return *this;
}

PipeClient::~PipeClient() {
  if (fd_ >= 0) ::close(fd_);
}

// SO_PEERCRED gives the credentials the peer had when the connection was made; a pid of zero or
// less is refused.
Result<pid_t> PipeClient::server_process_id() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return fail(code::service_worker_identity_invalid);
  return cred.pid;
}

bool PipeClient::wait_readable(Duration timeout) const {
  pollfd p{fd_, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<milliseconds>(timeout).count();
  int rc;
  do {
    // The wait is capped at 60000 ms so the cast to int cannot overflow, and after an EINTR the
    // full wait starts again. Example: 3 s gives 3000 ms.
    rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
  } while (rc < 0 && errno == EINTR);
  // poll also reports hang-up and error states as ready, so a closed pipe counts as readable and
  // the next read reports it.
  return rc > 0;
}

Result<PipeClient::Received> PipeClient::read(std::string& out) {
  // One byte more than the largest message, so that a larger one shows as truncated.
  out.resize(max_message_ + 1);
  for (;;) {
    // Example: max_message 64 gives a 65-byte buffer.
    iovec iov{out.data(), out.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // A reset connection is reported like an orderly end, not as a failure.
    if (n < 0 && errno == ECONNRESET) return Received::closed;
    if (n < 0) return fail(kUnavailable);
    if (n == 0) return Received::closed;
    const auto size = static_cast<std::size_t>(n);
    // MSG_TRUNC catches messages longer than the buffer. The size test catches a message of
    // exactly max_message + 1 bytes, which fits the buffer untruncated. Example: with max 64, a
    // 65-byte message gives n = 65 > 64 and is reported as too_large.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || size > max_message_) {
      // Cleared so that the caller never sees part of a message that was refused.
      out.clear();
      return Received::too_large;
    }
    out.resize(size);
    return Received::message;
  }
}

Result<PipeClient::Sent> PipeClient::write(std::string_view message) {
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Sent::closed;
    // A short send would split the message, so it counts as a failure.
    if (n < 0 || static_cast<std::size_t>(n) != message.size()) return fail(kUnavailable);
    return Sent::message;
  }
}

}  // namespace zelvo::desktop
