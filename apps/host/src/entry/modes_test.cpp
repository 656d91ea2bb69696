// The executable as a process: exit status and the one diagnostic line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_store/test_machine.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the service executable with `args`, optionally as an unprivileged user, and captures
// standard error.
const std::string kBuiltServis = ZELVO_BINARY_DIR "/apps/host/ZelvoServis.exe";

Outcome run_servis(const std::vector<std::string>& args, bool unprivileged = false,
                   const std::string& executable = kBuiltServis) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    std::vector<char*> argv;
    std::string exe = executable;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(98);
  }
  ::close(fds[1]);
  Outcome out;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = ::read(fds[0], buf.data(), buf.size())) > 0)
    out.err.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

const std::string kPipe = R"(\\.\pipe\zelvo-machine-enroll-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3)";

TEST(Executable, EnrollmentArgumentFailuresExitOneWithTheCode) {
  for (const char* pid : {"0", "-1", "4294967296", ""}) {
    const Outcome o = run_servis({"--enroll-machine", kPipe, pid});
    EXPECT_EQ(o.status, 1) << pid;
    EXPECT_EQ(o.err, "Error: \"machine_enrollment_protocol_invalid\"\n") << pid;
  }
  const Outcome short_pipe =
      run_servis({"--enroll-machine", R"(\\.\pipe\zelvo-machine-enroll-)", "7"});
  EXPECT_EQ(short_pipe.err, "Error: \"machine_enrollment_protocol_invalid\"\n");
}

TEST(Executable, ElevationIsCheckedBeforeTheArguments) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The unprivileged user runs a copy in a directory it may enter: the build directory may lie
  // where only root can (a clone under /root).
  std::string dir = (fs::temp_directory_path() / "zelvo-unprivileged-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::chmod(dir.c_str(), 0755);
  const fs::path copy = fs::path(dir) / "ZelvoServis.exe";
  fs::copy_file(kBuiltServis, copy);
  ::chmod(copy.c_str(), 0755);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--enroll-machine", kPipe, "0"},
                                                                {"--enroll-machine"},
                                                                {"--remove-services"},
                                                                {"--restart-enabled"}}) {
    const Outcome o = run_servis(args, true, copy.string());
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_EQ(o.err, "Error: \"machine_admin_required\"\n") << args[0];
  }
  fs::remove_all(dir);
}

TEST(Executable, DispatchByHandFailsLikeTheServiceManagerSays) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--machine-host", "x"}, {"--desktop-host"}, {"--Restart-Enabled"}}) {
    const Outcome o = run_servis(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: system error 1063\n");
  }
}

TEST(Executable, HelperModesRunOnlyFromTheInstalledProtectedCopy) {
  namespace fs = std::filesystem;
  const zelvo::machine_store::testing::TestMachine machine;  // inherited by the children
  const fs::path dir = machine.root() / "Program Files" / "Zelvo";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  fs::copy_file(kBuiltServis, dir / "ZelvoServis.exe");
  fs::copy_file(kBuiltServis, dir / "Copy.exe");
  std::ofstream(dir / "zelvo-desktop.exe") << "x";
  const std::string installed = (dir / "ZelvoServis.exe").string();
  const std::string copy = (dir / "Copy.exe").string();

  struct Case {
    std::string executable;
    std::vector<std::string> args;
    const char* code;
  };
  const Case cases[] = {
      {kBuiltServis, {"--restart-enabled"}, "machine_installed_application_required"},
      {kBuiltServis, {"--enroll-machine", kPipe, "1234"}, "machine_installed_application_required"},
      // A copy beside the installed one passes the check but is not the service executable.
      {copy, {"--remove-services"}, "machine_enrollment_protocol_invalid"},
      // The installed copy gets past the check; with no service manager running, the manager
      // cannot be opened.
      {installed, {"--restart-enabled"}, "machine_enrollment_protocol_invalid"},
      {installed, {"--enroll-machine", kPipe, "1234"}, "machine_enrollment_protocol_invalid"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_servis(c.args, false, c.executable);
    EXPECT_EQ(o.status, 1) << c.executable << " " << c.args[0];
    EXPECT_EQ(o.err, "Error: \"" + std::string(c.code) + "\"\n")
        << c.executable << " " << c.args[0];
  }

  // An install directory that others may write is not protected.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const Outcome loose = run_servis({"--restart-enabled"}, false, installed);
  EXPECT_EQ(loose.err, "Error: \"machine_storage_protection_required\"\n");
}

}  // namespace
