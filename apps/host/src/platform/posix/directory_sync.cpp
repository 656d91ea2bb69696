#include "platform/posix/directory_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/faults.hpp"

namespace zelvo::platform::posix {

namespace {
std::atomic<int (*)(const std::filesystem::path&)> directory_sync_hook{nullptr};
}  // namespace

bool sync_directory(const std::filesystem::path& directory) {
  if (auto hook = directory_sync_hook.load()) {
    if (const int injected = hook(directory); injected != 0) {
      errno = injected;
      return false;
    }
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  errno = sync_errno;
  return synced;
}

void set_directory_sync_hook(int (*hook)(const std::filesystem::path& directory)) {
  directory_sync_hook.store(hook);
}

}  // namespace zelvo::platform::posix
