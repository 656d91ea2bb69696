#include "platform/process_control.hpp"

#include <windows.h>
// After windows.h, whose declarations it needs.
#include <userenv.h>

#include <utility>

#include "platform/win32/handle.hpp"
#include "platform/win32/process_start.hpp"
#include "platform/win32/token_state.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// How long terminating waits for the process to end, as the stand-in waits to collect it.
constexpr DWORD kTerminateWaitMs = 100;

// An environment block from `CreateEnvironmentBlock`.
struct EnvironmentTraits {
  using value_type = void*;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type block) noexcept { ::DestroyEnvironmentBlock(block); }
};

std::optional<ProcessHandle> start_as_user(const Token& token,
                                           const std::filesystem::path& application,
                                           std::string_view command_line, std::string_view desktop,
                                           const std::wstring* environment) {
  auto line = win32::to_wide(command_line);
  auto desktop_name = win32::to_wide(desktop);
  if (!line || !desktop_name) return std::nullopt;
  const std::wstring app = win32::long_path(application);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop_name->empty() ? nullptr : desktop_name->data();
  PROCESS_INFORMATION info{};
  // The command line must be writable: the call may change it in place.
  if (!::CreateProcessAsUserW(
          token.state().handle.get(), app.c_str(), line->data(), nullptr, nullptr, FALSE,
          CREATE_UNICODE_ENVIRONMENT,
          environment != nullptr ? const_cast<wchar_t*>(environment->data()) : nullptr, nullptr,
          &startup, &info))
    return std::nullopt;
  const win32::UniqueHandle thread(info.hThread);
  return ProcessHandle(info.hProcess, static_cast<std::uint32_t>(info.dwProcessId));
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  close();
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)), pid_(other.pid_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, nullptr);
    pid_ = other.pid_;
  }
  return *this;
}

void ProcessHandle::close() noexcept {
  if (native_ != nullptr) ::CloseHandle(std::exchange(native_, nullptr));
}

std::optional<ProcessHandle> create_process_as_user(const Token& token,
                                                    const std::filesystem::path& application,
                                                    std::string_view command_line,
                                                    std::string_view desktop) {
  return start_as_user(token, application, command_line, desktop, nullptr);
}

std::optional<EnvironmentBlock> create_environment_block(const Token& token) {
  win32::Scoped<EnvironmentTraits> block;
  if (!::CreateEnvironmentBlock(block.put(), token.state().handle.get(), FALSE))
    return std::nullopt;
  // "NAME=value" strings one after the other, each ended by a NUL, the block by a second NUL.
  EnvironmentBlock entries;
  for (const auto* entry = static_cast<const wchar_t*>(block.get()); *entry != L'\0';) {
    const std::wstring_view text(entry);
    auto utf8 = win32::to_utf8(text);
    if (!utf8) return std::nullopt;
    entries.push_back(std::move(*utf8));
    entry += text.size() + 1;
  }
  return entries;
}

std::optional<ProcessHandle> create_process_as_user(const Token& token,
                                                    const std::filesystem::path& application,
                                                    std::string_view command_line,
                                                    std::string_view desktop,
                                                    const EnvironmentBlock& environment) {
  const auto block = win32::environment_block(environment);
  if (!block) return std::nullopt;
  return start_as_user(token, application, command_line, desktop, &*block);
}

bool process_has_exited(ProcessHandle& process) {
  if (!process.valid()) return true;
  // A handle that cannot be waited on counts as ended.
  return ::WaitForSingleObject(process.native_, 0) != WAIT_TIMEOUT;
}

std::optional<std::uint32_t> process_exit_code(ProcessHandle& process) {
  if (!process.valid()) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.native_, &code)) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

bool terminate_process(ProcessHandle& process, std::uint32_t exit_code) {
  if (!process.valid()) return false;
  if (!::TerminateProcess(process.native_, exit_code))
    // A process that has already ended refuses the call: that is no failure here.
    return ::WaitForSingleObject(process.native_, 0) == WAIT_OBJECT_0;
  // Termination completes asynchronously; wait briefly so the exit code is the one given.
  ::WaitForSingleObject(process.native_, kTerminateWaitMs);
  return true;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace zelvo::platform
