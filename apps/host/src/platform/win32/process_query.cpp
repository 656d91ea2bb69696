#include "platform/process_query.hpp"

#include <windows.h>

#include <string>
#include <utility>

#include "platform/win32/handle.hpp"
#include "platform/win32/token_state.hpp"

namespace zelvo::platform {

namespace {

// Whether the process has not ended. A handle keeps its process object, so the answer is about
// the process that was opened even when its id has since been given to another one; a process
// that ended answers no queries here, as in the stand-in.
bool still_running(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  return exited.dwLowDateTime == 0 && exited.dwHighDateTime == 0;
}

}  // namespace

ProcessQueryHandle::~ProcessQueryHandle() {
  if (native_ != nullptr) ::CloseHandle(native_);
}

ProcessQueryHandle::ProcessQueryHandle(ProcessQueryHandle&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)), pid_(other.pid_), access_(other.access_) {}

ProcessQueryHandle& ProcessQueryHandle::operator=(ProcessQueryHandle&& other) noexcept {
  if (this != &other) {
    if (native_ != nullptr) ::CloseHandle(native_);
    native_ = std::exchange(other.native_, nullptr);
    pid_ = other.pid_;
    access_ = other.access_;
  }
  return *this;
}

std::optional<ProcessQueryHandle> open_process(std::uint32_t pid, std::uint32_t access) {
  const HANDLE process = ::OpenProcess(access, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  return ProcessQueryHandle(process, pid, access);
}

std::optional<std::filesystem::path> query_full_process_image_name(
    const ProcessQueryHandle& process) {
  if (!process.valid()) return std::nullopt;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process.native(), 0, image.data(), &size) || size == 0)
    return std::nullopt;
  image.resize(size);
  if (!still_running(process.native())) return std::nullopt;
  return std::filesystem::path(std::move(image));
}

std::optional<Token> open_process_token(const ProcessQueryHandle& process, std::uint32_t access) {
  if (!process.valid()) return std::nullopt;
  win32::UniqueHandle token;
  if (!::OpenProcessToken(process.native(), access, token.put())) return std::nullopt;
  if (!still_running(process.native())) return std::nullopt;
  return win32::make_token(std::move(token));
}

}  // namespace zelvo::platform
