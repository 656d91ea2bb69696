// bench_worker_relay: stands in the installed desktop application's place for the session load
// bench, to see when each frame reply leaves the worker. Started by the service exactly as the
// worker is,
//
//   zelvo-desktop.exe --service-desktop-worker "\\.\pipe\NAME" SERVICE_PID SESSION_ID CONSOLE_ID
//
// it connects to the service's pipe, opens a pipe of its own, starts the reference worker
// ($ZELVO_MACHINE_ROOT/bench/zelvo-desktop.exe) on it with itself as the service, and passes every
// message through unchanged. Just before it hands a frame reply with an image to the service it
// appends the monotonic clock (nanoseconds) as one line to
// $ZELVO_MACHINE_ROOT/bench/replies-SESSION_ID.log. It ends with the first side that closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/common/uuid.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr std::size_t kMaxMessage = 1'810'000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::optional<sockaddr_un> address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Socket buffers that hold a whole message, as the worker's own pipe client sizes them.
void size_buffers(int fd) {
  const int size = static_cast<int>(kMaxMessage * 2 + 65536);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

// Connects to the service's pipe within 3 s.
int connect_service(const fs::path& path) {
  const auto addr = address(path);
  if (!addr) return -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < give_up) {
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    size_buffers(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return fd.release();
    ::usleep(10'000);
  }
  return -1;
}

// One message from `from` to `to`; false when either side has gone.
bool pass_one(int from, int to, std::string& buffer, const std::function<void()>& before_send) {
  buffer.resize(kMaxMessage + 1);
  ssize_t n;
  do {
    n = ::recv(from, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer.resize(static_cast<std::size_t>(n));
  if (before_send) before_send();
  ssize_t sent;
  do {
    sent = ::send(to, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[1]) != "--service-desktop-worker") return 2;
  const std::string_view pipe = argv[2];
  const std::string session = argv[4];
  const std::string console = argv[5];
  const char* root_text = std::getenv("ZELVO_MACHINE_ROOT");
  if (root_text == nullptr || !pipe.starts_with(kPipePrefix)) return 1;
  const fs::path root(root_text);
  const fs::path pipes = root / "system" / "pipes";

  Fd service(connect_service(pipes / std::string(pipe.substr(kPipePrefix.size()))));
  if (service.get() < 0) return 1;

  // The reference worker's pipe, served by this process.
  const std::string own_name = "zelvo-desktop-service-" + zelvo::Uuid::generate_v4().to_string();
  const fs::path own_path = pipes / own_name;
  const auto own_addr = address(own_path);
  Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!own_addr || listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*own_addr), sizeof *own_addr) !=
          0 ||
      ::listen(listener.get(), 1) != 0)
    return 1;

  const std::string worker = (root / "bench" / "zelvo-desktop.exe").string();
  std::vector<std::string> args = {worker,
                                   "--service-desktop-worker",
                                   std::string(kPipePrefix) + own_name,
                                   std::to_string(::getpid()),
                                   session,
                                   console};
  std::vector<char*> worker_argv;
  for (auto& a : args) worker_argv.push_back(a.data());
  worker_argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(worker_argv[0], worker_argv.data());
    ::_exit(127);
  }
  if (child < 0) return 1;

  pollfd accept_wait{listener.get(), POLLIN, 0};
  Fd worker_fd(::poll(&accept_wait, 1, 3000) == 1
                   ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)
                   : -1);
  ::unlink(own_path.c_str());
  if (worker_fd.get() >= 0) size_buffers(worker_fd.get());

  Fd log(::open((root / "bench" / ("replies-" + session + ".log")).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::string request, reply;
  const std::function<void()> note_reply = [&log, &reply] {
    if (reply.find(R"("frame":{)") == std::string::npos ||
        reply.find(R"("unchanged":false)") == std::string::npos)
      return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::string line =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n";
    [[maybe_unused]] const auto written = ::write(log.get(), line.data(), line.size());
  };
  while (worker_fd.get() >= 0) {
    pollfd fds[2] = {{service.get(), POLLIN, 0}, {worker_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !pass_one(service.get(), worker_fd.get(), request, nullptr)) break;
    if (fds[1].revents != 0 && !pass_one(worker_fd.get(), service.get(), reply, note_reply)) break;
  }
  worker_fd.reset(-1);
  service.reset(-1);
  // The worker ends when its pipe closes; it is not left behind if it does not.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return 0;
    ::usleep(10'000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
