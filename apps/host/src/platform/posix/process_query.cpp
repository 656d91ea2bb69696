/*
 * Opens other processes by id through pidfds and reads their identity from /proc. open_process
 * returns a ProcessQueryHandle, and a caller that is not root gets one only for processes whose
 * effective uid matches its own. query_full_process_image_name and open_process_token need a query
 * right recorded in the handle. Each reads /proc/<pid> first and then checks that the pidfd has
 * not turned readable, so what was read belongs to the opened process. Tokens made here take the
 * effective uid and gid from status and the session from the process environment.
 */
#include "platform/process_query.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "platform/posix/token_state.hpp"
#include "platform/process_control.hpp"

namespace zelvo::platform {

namespace {

// Either query right is enough for the functions below.
constexpr std::uint32_t kQueryRights = kProcessQueryLimitedInformation | kProcessQueryInformation;

std::string proc_path(std::uint32_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// Whether the process the handle holds is still running: its pidfd turns readable once it ends.
// What was read from /proc before this answered yes belongs to that process, not to a later one
// that reuses its id.
bool still_running(const ProcessQueryHandle& process) {
  pollfd p{process.native(), POLLIN, 0};
  int rc;
  do {
    // A timeout of 0 only checks: 1 means ended and 0 running, and a poll error also counts as not
    // running.
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// Reads at most limit bytes, and anything longer is cut off. Reaching end of file is not an error
// because only bad() fails; gcount then trims the string to what was read.
std::optional<std::string> read_proc_file(std::uint32_t pid, std::string_view entry,
                                          std::size_t limit) {
  std::ifstream in(proc_path(pid, entry), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(limit);
  in.read(text.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The effective id of a "Uid:" or "Gid:" line of /proc/<pid>/status (real, effective, saved, fs).
std::optional<std::uint32_t> effective_id(const std::string& status, std::string_view label) {
  // The label is searched for after a newline. For "\nUid:\t1000\t1001\t1000\t1000" the loop
  // parses 1000 and then 1001, and returns 1001, the effective id.
  const auto at = status.find("\n" + std::string(label));
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 1 + label.size();
  std::uint32_t ids[2] = {0, 0};
  for (auto& id : ids) {
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    const auto r = std::from_chars(status.data() + i, status.data() + status.size(), id);
    if (r.ec != std::errc()) return std::nullopt;
    i = static_cast<std::size_t>(r.ptr - status.data());
  }
  return ids[1];
}

// The session a process was started in: ZELVO_SESSION_ID of its environment, 0 when unset.
std::uint32_t session_of(const std::string& environ) {
  // Entries are NUL-separated, and a last entry without a NUL ends at the string's end. The first
  // matching entry decides, and an empty or malformed value such as "12x" gives 0.
  const std::string prefix = std::string(kSessionIdVariable) + "=";
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + start, end - start);
    if (entry.starts_with(prefix)) {
      const auto digits = entry.substr(prefix.size());
      std::uint32_t session = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), session);
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
      return session;
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace

ProcessQueryHandle::~ProcessQueryHandle() {
  if (native_ >= 0) ::close(native_);
}

ProcessQueryHandle::ProcessQueryHandle(ProcessQueryHandle&& other) noexcept
    : native_(std::exchange(other.native_, -1)), pid_(other.pid_), access_(other.access_) {}

ProcessQueryHandle& ProcessQueryHandle::operator=(ProcessQueryHandle&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(native_);
    native_ = std::exchange(other.native_, -1);
    pid_ = other.pid_;
    access_ = other.access_;
  }
  return *this;
}

std::optional<ProcessQueryHandle> open_process(std::uint32_t pid, std::uint32_t access) {
  // Ids 0 and those above INT32_MAX are refused before the cast to pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  // The pidfd is opened before status is read, so the still_running check ties the uid read to
  // this very process.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  ProcessQueryHandle process(fd, pid, access);
  if (::geteuid() != 0) {
    // Without root's rights only the caller's own processes may be opened.
    const auto status = read_proc_file(pid, "status", 64 * 1024);
    const auto uid = status ? effective_id(*status, "Uid:") : std::nullopt;
    // A process of another user, an unreadable status or a process that has already ended gives
    // nullopt.
    if (!uid || *uid != ::geteuid() || !still_running(process)) return std::nullopt;
  }
  return process;
}

std::optional<std::filesystem::path> query_full_process_image_name(
    const ProcessQueryHandle& process) {
  if (!process.valid() || (process.access() & kQueryRights) == 0) return std::nullopt;
  std::error_code ec;
  auto image = std::filesystem::read_symlink(proc_path(process.process_id(), "exe"), ec);
  // Image paths longer than 32767 bytes are refused.
  if (ec || image.empty() || !image.is_absolute() || image.native().size() > 32767)
    return std::nullopt;
  if (!still_running(process)) return std::nullopt;
  return image;
}

std::optional<Token> open_process_token(const ProcessQueryHandle& process, std::uint32_t access) {
  if (!process.valid() || (process.access() & kQueryRights) == 0) return std::nullopt;
  const auto status = read_proc_file(process.process_id(), "status", 64 * 1024);
  const auto environ = read_proc_file(process.process_id(), "environ", 1024 * 1024);
  if (!status || !environ) return std::nullopt;
  const auto uid = effective_id(*status, "Uid:");
  const auto gid = effective_id(*status, "Gid:");
  if (!uid || !gid || !still_running(process)) return std::nullopt;
  // The requested access is recorded as given without any check, and the token is marked primary
  // but not a process token.
  auto state = std::make_unique<Token::State>();
  state->uid = *uid;
  state->gid = *gid;
  state->session_id = session_of(*environ);
  state->access = access;
  state->primary = true;
  state->process_token = false;
  return Token(std::move(state));
}

}  // namespace zelvo::platform
