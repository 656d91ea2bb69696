// ZelvoServis.exe as a Windows process: the exit code and the one diagnostic line of the modes
// that refuse before doing anything, the way a user or an installer starting it by hand sees them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/handle.hpp"

namespace zelvo::platform::win32 {
namespace {

struct Outcome {
  DWORD exit_code = 0xffffffff;
  std::string err;
};

std::wstring widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// The service executable built beside this test program.
std::wstring servis_path() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"ZelvoServis.exe";
}

// Runs it with `args` (each quoted; none ends in a backslash) and reads its standard error to the
// end. A run that cannot be made leaves the exit code at 0xffffffff.
Outcome run_servis(const std::vector<std::string>& args) {
  Outcome out;
  const std::wstring exe = servis_path();
  std::wstring command_line = L"\"" + exe + L"\"";
  for (const auto& a : args) command_line += L" \"" + widen(a) + L"\"";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle read_end;
  UniqueHandle write_end;
  if (!CreatePipe(read_end.put(), write_end.put(), &inherit, 0) ||
      !SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    return out;
  }
  UniqueHandle nul(
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = nul.get();
  startup.hStdError = write_end.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return out;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  write_end.reset();  // the child holds the only write end now
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    out.err.append(buffer, got);
  }
  if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.get(), &out.exit_code)) {
    TerminateProcess(process.get(), 1);
    out.exit_code = 0xffffffff;
  }
  return out;
}

const std::string kPipe = R"(\\.\pipe\zelvo-machine-enroll-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3)";

TEST(ServisModes, RefusalsExitOneWithTheirCode) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Lines end as text written to a Windows console or file does: CR LF.
  const Case cases[] = {
      // Started by hand, not by the service manager: the dispatcher's own error (Wine gives it
      // after waiting 10 s for a manager, so one case only).
      {{"--machine-host", "x"}, "Error: system error 1063\r\n"},
      // The enrollment helper's arguments are checked before anything else is done.
      {{"--enroll-machine", kPipe, "0"}, "Error: \"machine_enrollment_protocol_invalid\"\r\n"},
      {{"--enroll-machine", kPipe, "4294967296"},
       "Error: \"machine_enrollment_protocol_invalid\"\r\n"},
      {{"--enroll-machine", R"(\\.\pipe\zelvo-machine-enroll-)", "7"},
       "Error: \"machine_enrollment_protocol_invalid\"\r\n"},
      // Helper modes run only from the installed copy under Program Files.
      {{"--restart-enabled"}, "Error: \"machine_installed_application_required\"\r\n"},
      {{"--enroll-machine", kPipe, "1234"},
       "Error: \"machine_installed_application_required\"\r\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_servis(c.args);
    EXPECT_EQ(o.exit_code, 1u) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace zelvo::platform::win32
