/*
 * Maps the simulated machine onto the host. The root is read from ZELVO_MACHINE_ROOT on each call,
 * and paths are built beneath it. System folders are opened one component at a time through
 * descriptors, so no link or writable folder is walked. Uids and gids are turned into SID strings
 * and back.
 */
#include "platform/posix/machine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/security.hpp"

namespace zelvo::platform::posix {

std::optional<std::filesystem::path> machine_root() {
  const char* root = std::getenv("ZELVO_MACHINE_ROOT");
  // An empty value counts as unset, so "" never resolves to the current directory.
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root);
}

std::optional<std::filesystem::path> machine_path(std::string_view relative) {
  auto root = machine_root();
  if (!root) return std::nullopt;
  return *root / relative;
}

namespace {

// Opens the folder `name` in `parent`, making it first when asked; checks what was opened.
UniqueFd open_checked_component(int parent, const std::string& name, mode_t mode, bool create) {
  bool made = false;
  // Only a root caller creates; for anyone else a missing folder fails at openat with ENOENT.
  if (create && ::geteuid() == 0) {
    // Made with no access at all and opened up below, so nobody uses it before its mode is set.
    if (::mkdirat(parent, name.c_str(), 0) == 0)
      made = true;
    else if (errno != EEXIST)
      return UniqueFd();
  }
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return dir;
  // Only a folder made here is given `mode`; an existing folder keeps its own mode and must still
  // pass the check below.
  if (made && ::fchmod(dir.get(), mode) != 0) return UniqueFd();
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return UniqueFd();
  // 022 is group and other write: a folder with mode 0775 gives 020 and is refused with EPERM.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    errno = EPERM;
    return UniqueFd();
  }
  return dir;
}

}  // namespace

UniqueFd open_system_directory(std::string_view relative, mode_t mode, bool create) {
  const auto root = machine_root();
  if (!root) {
    errno = ENOENT;
    return UniqueFd();
  }
  UniqueFd current(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return current;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    // "system//pipes" or a leading slash yield an empty component and EINVAL. An empty `relative`
    // skips the loop and returns the root's descriptor.
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    const bool last = end == relative.size();
    // Assigning to `current` drops the parent's descriptor once the child is open.
    current = open_checked_component(current.get(), name, last ? mode : 0755, create);
    if (!current.valid()) return current;
    start = end + 1;
  }
  return current;
}

std::string sid_for_uid(uid_t uid) {
  if (uid == 0) return std::string(sid::local_system);
  return "S-1-22-1-" + std::to_string(uid);
}

std::string sid_for_gid(gid_t gid) {
  if (gid == 0) return std::string(sid::administrators);
  return "S-1-22-2-" + std::to_string(gid);
}

std::optional<uid_t> uid_for_sid(std::string_view sid_text) {
  if (sid_text == sid::local_system) return 0;
  constexpr std::string_view kPrefix = "S-1-22-1-";
  if (!sid_text.starts_with(kPrefix)) return std::nullopt;
  const auto digits = sid_text.substr(kPrefix.size());
  uid_t uid = 0;
  // "S-1-22-1-1000" gives 1000. "S-1-22-1-" fails, and so does "S-1-22-1-12x", because every digit
  // must be consumed.
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return std::nullopt;
  return uid;
}

}  // namespace zelvo::platform::posix
