/*
 * Syncs directories through a process-wide test hook that can fail a sync with a chosen errno
 * before anything is opened. The descriptor overload resolves its path through /proc only while a
 * hook is set, so the hook always sees a path.
 */
#include "platform/posix/directory_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/posix/faults.hpp"

namespace zelvo::platform::posix {

namespace {
std::atomic<int (*)(const std::filesystem::path&)> directory_sync_hook{nullptr};
}  // namespace

namespace {

// The hook's answer for `directory`: 0 to go on, or the errno to fail with.
int injected_failure(const std::filesystem::path& directory) {
  auto hook = directory_sync_hook.load();
  return hook != nullptr ? hook(directory) : 0;
}

}  // namespace

bool sync_directory(const std::filesystem::path& directory) {
  if (const int injected = injected_failure(directory); injected != 0) {
    errno = injected;
    return false;
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  // The errno from fsync is saved before close, which could overwrite it, so callers see why the
  // sync failed.
  const int sync_errno = errno;
  ::close(fd);
  errno = sync_errno;
  return synced;
}

bool sync_directory(int directory_fd) {
  if (directory_sync_hook.load() != nullptr) {
    std::error_code ec;
    const auto directory =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(directory_fd), ec);
    if (const int injected = injected_failure(directory); injected != 0) {
      errno = injected;
      return false;
    }
  }
  return ::fsync(directory_fd) == 0;
}

void set_directory_sync_hook(int (*hook)(const std::filesystem::path& directory)) {
  directory_sync_hook.store(hook);
}

}  // namespace zelvo::platform::posix
