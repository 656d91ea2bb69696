#include "platform/named_pipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/posix/machine.hpp"
#include "platform/posix/pipe_file_mode.hpp"

namespace zelvo::platform {

namespace {

// Room the kernel needs beside the message itself in a socket buffer.
constexpr std::size_t kBufferOverhead = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The NAME of `\\.\pipe\NAME`, if it can name a file in the pipes directory.
std::optional<std::string> pipe_file_name(std::string_view name) {
  if (name.size() <= kPipePrefix.size() || name.size() > 256) return std::nullopt;
  for (std::size_t i = 0; i < kPipePrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(kPipePrefix[i])))
      return std::nullopt;
  std::string file(name.substr(kPipePrefix.size()));
  if (file == "." || file == ".." || file.front() == '.' ||
      file.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::nullopt;
  return file;
}

constexpr std::string_view kPipesDirectory = "system/pipes";
constexpr std::string_view kOwnersDirectory = "system/pipes/.owners";

std::optional<std::filesystem::path> pipes_directory() {
  return posix::machine_path(kPipesDirectory);
}

// The socket address of a file in the pipes directory: the full path when it fits, otherwise the
// path through the directory's descriptor (a long machine root still works).
std::optional<sockaddr_un> socket_address(const std::filesystem::path& dir, int dir_fd,
                                          const std::string& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / file).string();
  if (path.size() >= sizeof(addr.sun_path)) {
    if (dir_fd < 0) return std::nullopt;
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file;
    if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Whether a listening socket is bound at `path` (for owners that do not hold an owner file).
bool listener_bound_at(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    const auto space = line.rfind(' ');
    if (space == std::string::npos || line.compare(space + 1, std::string::npos, path) != 0)
      continue;
    // Num RefCount Protocol Flags ...: Flags 00010000 marks a listening socket.
    char num[32];
    unsigned refcount = 0, protocol = 0, flags = 0;
    if (std::sscanf(line.c_str(), "%31s %x %x %x", num, &refcount, &protocol, &flags) == 4 &&
        (flags & 0x10000) != 0)
      return true;
  }
  return false;
}

void size_buffers(int fd, std::size_t message) {
  const int size = static_cast<int>(std::min<std::size_t>(message + kBufferOverhead, 1 << 30));
  // The forced options pass the system's maximum (root only); the plain ones are capped by it.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Gives `user` read and write on the file through a POSIX access list (the raw
// system.posix_acl_access form: a version, then tag, permissions and id per entry, in tag order),
// keeping the mode's classes as they are.
bool grant_user_access(int dir_fd, const std::string& file, mode_t mode, uid_t user) {
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                          kOther = 0x20;
  constexpr std::uint32_t kUndefinedId = 0xFFFFFFFF;
  std::string acl;
  const auto put32 = [&acl](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put32(static_cast<std::uint32_t>(tag) | static_cast<std::uint32_t>(perm) << 16);
    put32(id);
  };
  put32(2);
  entry(kUserObj, (mode >> 6) & 7, kUndefinedId);
  entry(kUser, 6, user);
  entry(kGroupObj, (mode >> 3) & 7, kUndefinedId);
  entry(kMask, 6 | ((mode >> 3) & 7), kUndefinedId);
  entry(kOther, mode & 7, kUndefinedId);
  // The socket file cannot be opened, so the list is set through the folder by name.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file;
  return ::lsetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// Takes the name: an owner file in `.owners/` locked for the instance's lifetime. Retries when
// the file it locked was removed by a previous owner in the meantime.
std::optional<int> lock_owner_file(int owners_fd, const std::string& file) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(::openat(owners_fd, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::nullopt;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // owned
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return std::nullopt;
    if (::fstatat(owners_fd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      return fd.release();
  }
  return std::nullopt;
}

// Pipes vanish with their server process; a socket file is not removed when its server dies
// without closing it (a killed service). Every name whose owner file nobody holds any longer is
// such a leftover: taken under its owner lock, its socket file and owner file are removed, so that
// crashed servers do not leave names behind for good.
void reclaim_abandoned_names(int owners_fd, int pipes_fd) {
  const int listing = ::openat(owners_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && names.size() < 4096) names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // A name without its socket yet may be one another server is taking right now: left alone.
    struct stat st {};
    if (::fstatat(pipes_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
      continue;
    const auto owner = lock_owner_file(owners_fd, name);
    if (!owner) continue;  // held by a live server
    ::unlinkat(pipes_fd, name.c_str(), 0);
    ::unlinkat(owners_fd, name.c_str(), 0);
    ::close(*owner);
  }
}

}  // namespace

std::optional<PosixFileMode> posix_file_mode(const SecurityDescriptor& descriptor) {
  PosixFileMode out{0, 0, 0};
  if (!descriptor.dacl) {
    out.mode = 0666;
    return out;
  }
  std::optional<std::string> owner = descriptor.owner;
  if (!owner) {
    for (const auto& ace : *descriptor.dacl)
      if (ace.type == kAccessAllowedAce && posix::uid_for_sid(ace.sid)) {
        owner = ace.sid;
        break;
      }
  }
  if (owner) {
    const auto uid = posix::uid_for_sid(*owner);
    if (!uid) return std::nullopt;
    out.owner = *uid;
  }
  for (const auto& ace : *descriptor.dacl) {
    if (ace.type != kAccessAllowedAce || (ace.flags & kInheritOnlyAce) != 0) return std::nullopt;
    if (ace.mask == 0) continue;
    if (owner && ace.sid == *owner)
      out.mode |= 0600;
    else if (ace.sid == sid::administrators)
      out.mode |= 0060;
    else if (ace.sid == sid::everyone)
      out.mode |= 0006;
    else if (const auto user = posix::uid_for_sid(ace.sid);
             user && (!out.also_user || *out.also_user == *user))
      out.also_user = *user;
    else
      return std::nullopt;
  }
  return out;
}

PipeHandle::~PipeHandle() {
  close();
}

PipeHandle::PipeHandle(PipeHandle&& o) noexcept
    : listen_fd_(std::exchange(o.listen_fd_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      dir_fd_(std::exchange(o.dir_fd_, -1)),
      owner_fd_(std::exchange(o.owner_fd_, -1)),
      file_name_(std::move(o.file_name_)) {}

PipeHandle& PipeHandle::operator=(PipeHandle&& o) noexcept {
  if (this != &o) {
    close();
    listen_fd_ = std::exchange(o.listen_fd_, -1);
    fd_ = std::exchange(o.fd_, -1);
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    owner_fd_ = std::exchange(o.owner_fd_, -1);
    file_name_ = std::move(o.file_name_);
  }
  return *this;
}

void PipeHandle::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
  if (dir_fd_ >= 0) {
    // Still holding the owner lock: nobody else can have bound the name since.
    ::unlinkat(dir_fd_, file_name_.c_str(), 0);
    const int owners = ::openat(dir_fd_, ".owners", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (owners >= 0) {
      ::unlinkat(owners, file_name_.c_str(), 0);
      ::close(owners);
    }
    ::close(std::exchange(dir_fd_, -1));
  }
  if (owner_fd_ >= 0) ::close(std::exchange(owner_fd_, -1));
}

void PipeHandle::refuse_waiting_clients() noexcept {
  // One instance only: a second client is disconnected as soon as it is seen.
  if (listen_fd_ < 0 || fd_ < 0) return;
  for (int i = 0; i < 16; ++i) {
    const int extra = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (extra < 0) break;
    ::close(extra);
  }
}

std::optional<PipeHandle> create_named_pipe(std::string_view name,
                                            const SecurityDescriptor& descriptor,
                                            std::uint32_t out_buffer, std::uint32_t in_buffer) {
  const auto file = pipe_file_name(name);
  const auto dir = pipes_directory();
  const auto mode = posix_file_mode(descriptor);
  if (!file || !dir || !mode) return std::nullopt;
  // Only root may change the folders, so nobody else can unlink a socket and bind their own.
  const posix::UniqueFd owners_dir = posix::open_system_directory(kOwnersDirectory, 0700);
  if (!owners_dir.valid()) return std::nullopt;

  PipeHandle pipe;
  pipe.file_name_ = *file;
  pipe.dir_fd_ = posix::open_system_directory(kPipesDirectory, 0755, false).release();
  if (pipe.dir_fd_ < 0) return std::nullopt;
  reclaim_abandoned_names(owners_dir.get(), pipe.dir_fd_);
  {
    const auto owner = lock_owner_file(owners_dir.get(), *file);
    if (!owner) {
      ::close(std::exchange(pipe.dir_fd_, -1));  // not ours: leave the files alone
      return std::nullopt;
    }
    pipe.owner_fd_ = *owner;
  }
  // Gives up the name: our owner file goes, whatever is at the socket's place stays.
  const auto give_up_name = [&pipe, &file] {
    const int owners = ::openat(pipe.dir_fd_, ".owners", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (owners >= 0) {
      ::unlinkat(owners, file->c_str(), 0);
      ::close(owners);
    }
    ::close(std::exchange(pipe.dir_fd_, -1));
  };
  const std::string full_path = (*dir / *file).string();
  if (listener_bound_at(full_path)) {
    // A live listener that holds no owner file.
    give_up_name();
    return std::nullopt;
  }

  // A socket file left by an ended owner is stale; anything else in the way is not ours.
  struct stat st {};
  if (::fstatat(pipe.dir_fd_, file->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlinkat(pipe.dir_fd_, file->c_str(), 0) != 0) {
      give_up_name();
      return std::nullopt;
    }
  }

  const auto addr = socket_address(*dir, pipe.dir_fd_, *file);
  if (!addr) return std::nullopt;
  pipe.listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (pipe.listen_fd_ < 0) return std::nullopt;
  size_buffers(pipe.listen_fd_, std::max(out_buffer, in_buffer));
  // The file is made with no access at all and opened up to the descriptor's mode before anyone
  // can connect (listen comes last). The socket file takes the socket's own mode, so that is set
  // rather than the umask, which belongs to every thread of the process.
  if (::fchmod(pipe.listen_fd_, 0) != 0) return std::nullopt;
  if (::bind(pipe.listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return std::nullopt;
  if (::fchownat(pipe.dir_fd_, file->c_str(), mode->owner, mode->group, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(pipe.dir_fd_, file->c_str(), mode->mode, 0) != 0)
    return std::nullopt;
  if (mode->also_user && !grant_user_access(pipe.dir_fd_, *file, mode->mode, *mode->also_user))
    return std::nullopt;
  if (::listen(pipe.listen_fd_, 1) != 0) return std::nullopt;
  return pipe;
}

namespace {

// A client whose end is closed leaves the instance in the state Windows reports as ERROR_NO_DATA.
bool client_has_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

PipeConnect connect_named_pipe(PipeHandle& pipe) {
  if (pipe.fd_ >= 0)
    return client_has_closed(pipe.fd_) ? PipeConnect::closing : PipeConnect::connected;
  if (pipe.listen_fd_ < 0) return PipeConnect::failed;
  const int fd = ::accept4(pipe.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return PipeConnect::listening;
    return PipeConnect::failed;
  }
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ::getsockopt(pipe.listen_fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  // The kernel reports the doubled value it keeps; size the connection the same way.
  size_buffers(fd, static_cast<std::size_t>(sndbuf / 2) -
                       std::min<std::size_t>(sndbuf / 2, kBufferOverhead));
  pipe.fd_ = fd;
  return client_has_closed(fd) ? PipeConnect::closing : PipeConnect::connected;
}

PipeWait wait_for_named_pipe_client(PipeHandle& pipe, std::chrono::milliseconds timeout) {
  if (pipe.listen_fd_ < 0) return PipeWait::failed;
  if (pipe.fd_ >= 0) return PipeWait::client;
  pollfd p{pipe.listen_fd_, POLLIN, 0};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000);
  const int rc = ::poll(&p, 1, static_cast<int>(ms));
  if (rc == 0 || (rc < 0 && errno == EINTR)) return PipeWait::timed_out;
  if (rc < 0 || (p.revents & POLLIN) == 0) return PipeWait::failed;
  return PipeWait::client;
}

bool disconnect_named_pipe(PipeHandle& pipe) {
  if (pipe.listen_fd_ < 0) return false;
  if (pipe.fd_ >= 0) ::close(std::exchange(pipe.fd_, -1));
  return true;
}

std::optional<std::uint32_t> named_pipe_client_process_id(const PipeHandle& pipe) {
  if (pipe.fd_ < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(pipe.fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(cred.pid);
}

std::optional<std::uint32_t> named_pipe_server_process_id(const PipeHandle& pipe) {
  if (pipe.listen_fd_ >= 0 || pipe.owner_fd_ >= 0) return static_cast<std::uint32_t>(::getpid());
  if (pipe.fd_ < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(pipe.fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(cred.pid);
}

std::optional<std::size_t> peek_named_pipe(PipeHandle& pipe) {
  if (pipe.fd_ < 0) return std::nullopt;
  pipe.refuse_waiting_clients();
  const ssize_t n = ::recv(pipe.fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return std::nullopt;
  }
  // Zero: an empty message, or the other end has closed.
  pollfd p{pipe.fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
    return std::nullopt;
  return 0;
}

std::optional<std::size_t> write_pipe_message(PipeHandle& pipe, std::string_view message) {
  if (pipe.fd_ < 0) return std::nullopt;
  ssize_t n;
  do {
    n = ::send(pipe.fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> read_pipe_message(PipeHandle& pipe, std::span<char> buffer) {
  if (pipe.fd_ < 0) return std::nullopt;
  ssize_t n;
  do {
    n = ::recv(pipe.fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<PipeHandle> open_named_pipe(std::string_view name, std::size_t max_message) {
  const auto file = pipe_file_name(name);
  const auto dir = pipes_directory();
  if (!file || !dir) return std::nullopt;
  // A pipes folder that others could change may hold a squatter's socket: do not connect.
  const posix::UniqueFd dir_fd = posix::open_system_directory(kPipesDirectory, 0755, false);
  if (!dir_fd.valid()) return std::nullopt;
  const auto addr = socket_address(*dir, dir_fd.get(), *file);
  if (!addr) return std::nullopt;
  PipeHandle pipe;
  pipe.fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (pipe.fd_ < 0) return std::nullopt;
  size_buffers(pipe.fd_, max_message);
  if (::connect(pipe.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return std::nullopt;
  return pipe;
}

}  // namespace zelvo::platform
