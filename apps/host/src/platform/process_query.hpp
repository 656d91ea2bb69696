// Opening another process for queries: its image path and its token.
//
// Linux stand-in: a handle holds a pidfd, so it never refers to a reused process id; every query
// reads /proc/<pid> and then checks that the process is still the one the handle holds. The image
// path is /proc/<pid>/exe (a replaced or deleted image reads with " (deleted)" after it, which no
// canonical path matches). The token's user and group are the process's effective uid and gid,
// its session the ZELVO_SESSION_ID of the process's environment (see process_control.hpp), 0 when
// unset. Only root may open processes of other users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/token.hpp"

namespace zelvo::platform {

// Process access rights.
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kProcessQueryInformation = 0x0400;

// A process handle opened for queries; closed when destroyed. Closing it does nothing to the
// process.
class ProcessQueryHandle {
 public:
  ProcessQueryHandle() = default;
#ifdef _WIN32
  // Takes ownership of a process handle.
  ProcessQueryHandle(void* native, std::uint32_t pid, std::uint32_t access)
      : native_(native), pid_(pid), access_(access) {}
#else
  ProcessQueryHandle(int native, std::uint32_t pid, std::uint32_t access)
      : native_(native), pid_(pid), access_(access) {}
#endif
  ~ProcessQueryHandle();
  ProcessQueryHandle(ProcessQueryHandle&& other) noexcept;
  ProcessQueryHandle& operator=(ProcessQueryHandle&& other) noexcept;
  ProcessQueryHandle(const ProcessQueryHandle&) = delete;
  ProcessQueryHandle& operator=(const ProcessQueryHandle&) = delete;

#ifdef _WIN32
  bool valid() const noexcept {
    return native_ != nullptr;
  }
  void* native() const noexcept {
    return native_;
  }
#else
  bool valid() const noexcept {
    return native_ >= 0;
  }
  int native() const noexcept {
    return native_;
  }
#endif
  std::uint32_t process_id() const noexcept {
    return pid_;
  }
  std::uint32_t access() const noexcept {
    return access_;
  }

 private:
#ifdef _WIN32
  void* native_ = nullptr;
#else
  int native_ = -1;
#endif
  std::uint32_t pid_ = 0;
  std::uint32_t access_ = 0;
};

// `OpenProcess(access, FALSE, pid)`. nullopt when there is no such process or access is denied.
std::optional<ProcessQueryHandle> open_process(std::uint32_t pid, std::uint32_t access);

// `QueryFullProcessImageNameW(process, 0, ...)` with room for 32768 UTF-16 units: the Win32 form
// of the process's image path. nullopt on failure (including a process that has ended).
std::optional<std::filesystem::path> query_full_process_image_name(
    const ProcessQueryHandle& process);

// `OpenProcessToken(process, access)`. nullopt on failure (including a process that has ended).
std::optional<Token> open_process_token(const ProcessQueryHandle& process, std::uint32_t access);

}  // namespace zelvo::platform
