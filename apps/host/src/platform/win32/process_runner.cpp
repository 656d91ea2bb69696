/*
 * Runs a program with its standard output captured and its standard input and error on the NUL
 * device, and looks up the system directory. `run_captured` quotes the arguments into one command
 * line and builds an environment block from this process's environment with the given variables
 * overriding it. It starts the child with an attribute list that passes only the NUL handle and
 * the pipe's writing end. It then hands the reading end to `collect_captured_run`, which calls
 * `drain` to pull output and applies the limits and clock.
 */
#include "platform/process_runner.hpp"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/captured_run.hpp"
#include "platform/process_control.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/process_start.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// A process attribute list that names the only handles the child inherits.
struct AttributeListTraits {
  using value_type = LPPROC_THREAD_ATTRIBUTE_LIST;
  static value_type invalid() noexcept { return nullptr; }
  // The list lives in memory from `HeapAlloc` in `run_captured`, so it is deleted first and its
  // memory freed after.
  static void close(value_type list) noexcept {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};

// The caller's environment with `variables` set, replacing the caller's values of the same names
// (compared without case, as Windows compares them).
std::optional<std::wstring> environment_with(
    std::span<const std::pair<std::string, std::string>> variables) {
  // Names are kept wide so they can be compared with the wide strings of this process's
  // environment, while entries stay UTF-8 for `environment_block`.
  std::vector<std::string> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : variables) {
    const auto wide = win32::to_wide(name);
    // An empty name, or one holding '=', would not read back as the same name from "NAME=value",
    // so the whole call fails.
    if (!wide || wide->empty() || wide->find(L'=') != std::wstring::npos) return std::nullopt;
    names.push_back(*wide);
    entries.push_back(name + "=" + value);
  }
  // Matches an entry whose first name.size() characters equal the name, ignoring case, and are
  // followed by '='. For example "zelvo_test_replaced" matches "ZELVO_TEST_REPLACED=old" but not
  // "ZELVO_TEST_REPLACED_X=1".
  const auto is_replaced = [&names](std::wstring_view entry) {
    for (const auto& name : names)
      if (entry.size() > name.size() && entry[name.size()] == L'=' &&
          ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                 static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
        return true;
    return false;
  };
  // The block must go back through `FreeEnvironmentStringsW`, so a failed conversion below breaks
  // out and is reported only after the free.
  wchar_t* own = ::GetEnvironmentStringsW();
  if (own == nullptr) return std::nullopt;
  std::vector<std::string> kept;
  bool ok = true;
  for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    if (is_replaced(text)) continue;
    auto utf8 = win32::to_utf8(text);
    if (!utf8) {
      ok = false;
      break;
    }
    kept.push_back(std::move(*utf8));
  }
  ::FreeEnvironmentStringsW(own);
  if (!ok) return std::nullopt;
  // The given variables come after the kept ones, so they override the caller's values of the same
  // names.
  kept.insert(kept.end(), entries.begin(), entries.end());
  return win32::environment_block(kept);
}

// Reads what the pipe holds now without waiting. False on a read error; `at_end` once the writing
// ends are all closed.
bool drain(HANDLE pipe, const CapturedRunLimits& limits, CapturedRun& run, bool& at_end) {
  char buffer[16384];
  while (true) {
    DWORD available = 0;
    // Peeking first means `ReadFile` never blocks. `ERROR_BROKEN_PIPE` means every writing end is
    // closed, which is the normal end and not an error.
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      if (::GetLastError() != ERROR_BROKEN_PIPE) return false;
      at_end = true;
      return true;
    }
    if (available == 0) return true;
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) {
      if (::GetLastError() != ERROR_BROKEN_PIPE) return false;
      at_end = true;
      return true;
    }
    keep_output(run, limits, {buffer, got});
  }
}

}  // namespace

std::optional<CapturedRun> run_captured(
    const std::filesystem::path& application, std::span<const std::string> arguments,
    std::span<const std::pair<std::string, std::string>> variables, const CapturedRunLimits& limits,
    Clock& clock) {
  const auto app_utf8 = win32::to_utf8(application.native());
  if (!app_utf8) return std::nullopt;
  std::string line = win32::quote_argument(*app_utf8);
  for (const auto& argument : arguments) line += " " + win32::quote_argument(argument);
  auto wide_line = win32::to_wide(line);
  auto environment = environment_with(variables);
  // `CreateProcessW` takes at most 32767 characters, terminator included, so a line of 32767 or
  // more is refused before any handle is made.
  if (!wide_line || !environment || wide_line->size() >= 32767) return std::nullopt;

  // Standard output on an anonymous pipe whose reading end stays here; standard input and error
  // on the NUL device. Only these handles are inheritable, and only they are passed.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::UniqueHandle read_end, write_end;
  // Only the writing end stays inheritable; the reading end is kept here for `drain`.
  if (!::CreatePipe(read_end.put(), write_end.put(), &inheritable, 0) ||
      !::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0))
    return std::nullopt;
  const win32::UniqueFile null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return std::nullopt;

  // This first call is expected to fail. It only reports the size the list needs in `list_size`.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  win32::Scoped<AttributeListTraits> list;
  {
    auto* memory =
        static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, list_size));
    if (memory == nullptr) return std::nullopt;
    if (!::InitializeProcThreadAttributeList(memory, 1, 0, &list_size)) {
      ::HeapFree(::GetProcessHeap(), 0, memory);
      return std::nullopt;
    }
    // `list` takes ownership only after initialisation succeeds, so its close never deletes an
    // uninitialised list; before that the memory is freed by hand.
    list.reset(memory);
  }
  // Although `CreateProcessW` is told to inherit handles, this list limits inheritance to these
  // two. Any other inheritable handle in this process stays out of the child.
  HANDLE inherited[] = {null_device.get(), write_end.get()};
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    return std::nullopt;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = list.get();
  PROCESS_INFORMATION info{};
  const std::wstring app = win32::long_path(application);
  if (!::CreateProcessW(
          app.c_str(), wide_line->data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          environment->data(), nullptr, &startup.StartupInfo, &info))
    return std::nullopt;
  const win32::UniqueHandle thread(info.hThread);
  ProcessHandle process(info.hProcess, static_cast<std::uint32_t>(info.dwProcessId));
  // Our copy of the writing end goes, so the pipe ends when the process (and whatever inherited
  // it) has closed its own.
  write_end.reset();

  // `read_end` and `limits` are captured by reference; both outlive the call, which returns only
  // when collection is done.
  return collect_captured_run(process, limits, clock, [&](CapturedRun& run, bool& at_end) {
    return drain(read_end.get(), limits, run, at_end);
  });
}

std::optional<std::filesystem::path> system_directory() {
  std::wstring path(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  // When the buffer is too small, the call returns the size needed including the terminator. For
  // example, a 300-character directory gives 301 against 260, so the buffer grows to 301 and the
  // second call returns 300.
  if (n >= path.size()) {
    path.resize(n);
    n = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  }
  if (n == 0 || n >= path.size()) return std::nullopt;
  path.resize(n);
  return std::filesystem::path(std::move(path));
}

}  // namespace zelvo::platform
