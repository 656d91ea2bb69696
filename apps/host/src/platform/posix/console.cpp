#include "platform/console.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>

#include "platform/posix/machine.hpp"
#include "platform/posix/token_state.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform {

namespace {
// The console file as a JSON object; nullopt when it is missing, unreadable or not an object. It
// is read through the checked system folder, so nobody but root can have put it there.
std::optional<json::Value> read_console_file() {
  const posix::UniqueFd dir = posix::open_system_directory("system", 0755, false);
  if (!dir.valid()) return std::nullopt;
  const posix::UniqueFd file(
      ::openat(dir.get(), "console", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  // The file is a few dozen bytes; anything much larger is not a console description.
  std::string text(4096, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0 || got == text.size()) return std::nullopt;
  text.resize(got);
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The session driver asks for the console on every 8 ms pass. The file is read again only when a
// plain look at it shows another file or another change time than the one last read through the
// checked folder; a file replaced or written since always shows one.
struct ConsoleCache {
  std::mutex mutex;
  std::filesystem::path path;
  struct stat seen {};
  bool valid = false;
  std::optional<json::Value> value;
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<json::Value> console_file() {
  static ConsoleCache cache;
  const auto path = posix::machine_path("system/console");
  struct stat now {};
  if (!path || ::lstat(path->c_str(), &now) != 0) {
    std::lock_guard lock(cache.mutex);
    cache.valid = false;
    return std::nullopt;
  }
  std::lock_guard lock(cache.mutex);
  if (cache.valid && cache.path == *path && same_file_state(cache.seen, now)) return cache.value;
  cache.value = read_console_file();
  cache.path = *path;
  cache.seen = now;
  cache.valid = true;
  return cache.value;
}
}  // namespace

std::uint32_t active_console_session_id() {
  const auto value = console_file();
  if (!value) return kNoConsoleSession;
  const auto* session = value->get_object().if_contains("session");
  if (session == nullptr) return kNoConsoleSession;
  const auto id = json::to_uint64(*session);
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return kNoConsoleSession;
  return static_cast<std::uint32_t>(*id);
}

std::optional<SessionInfoEx> query_session_info_ex(std::uint32_t session) {
  if (session == kNoConsoleSession || active_console_session_id() != session) return std::nullopt;
  const auto value = console_file();
  if (!value) return std::nullopt;
  SessionInfoEx info{kSessionInfoExBytes, 1, session, -1};
  if (const auto* locked = value->get_object().if_contains("locked");
      locked != nullptr && locked->is_bool())
    info.session_flags = locked->get_bool() ? kSessionFlagLocked : kSessionFlagUnlocked;
  return info;
}

std::expected<Token, std::uint32_t> query_user_token(std::uint32_t session) {
  if (::geteuid() != 0) return std::unexpected(kErrorPrivilegeNotHeld);
  if (session == 0) return std::unexpected(kErrorNoToken);
  if (session == kNoConsoleSession || active_console_session_id() != session)
    return std::unexpected(kErrorFileNotFound);
  const auto value = console_file();
  if (!value) return std::unexpected(kErrorFileNotFound);
  const auto* user = value->get_object().if_contains("user");
  if (user == nullptr || !user->is_string()) return std::unexpected(kErrorNoToken);
  const auto uid = posix::uid_for_sid(std::string_view(user->get_string()));
  if (!uid) return std::unexpected(kErrorNoToken);
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::unexpected(kErrorNoToken);
  auto state = std::make_unique<Token::State>();
  state->uid = *uid;
  state->gid = entry.pw_gid;
  state->session_id = session;
  state->access = kTokenAllAccess;
  state->primary = true;
  return Token(std::move(state));
}

}  // namespace zelvo::platform
