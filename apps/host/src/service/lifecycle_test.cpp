// The service main's arguments and control handler, the session launch and the launcher loop,
// in this process (the launches are real processes of a real user).
#include "service/lifecycle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "machine_store/test_machine.hpp"
#include "platform/service_manager.hpp"
#include "service/launcher.hpp"
#include "service/session_launch.hpp"
#include "service/test_installation.hpp"

namespace zelvo::service {
namespace {

namespace fs = std::filesystem;
using machine_store::testing::read_all;
using machine_store::testing::TestMachine;
using testing::TestInstallation;

// The console user of these tests: "nobody", an account every Debian machine has.
constexpr std::string_view kUser = "S-1-22-1-65534";
// The uid that the launched process must show in its /proc status.
constexpr uid_t kUserUid = 65534;

// Positions shift with the flavour. The flag takes args[1], so the host flavours read args[2]
// onwards, while the launcher reads from args[1]. Flags match case-sensitively, so
// "--Machine-Host" selects the launcher and becomes its helper path. Missing positions read as
// empty strings.
TEST(ServiceArguments, ReadFromTheCommandLineAsTheRunModesAre) {
  struct Case {
    std::vector<std::string> args;
    Flavour flavour;
    const char* name;
    const char* helper;
    const char* sid;
  };
  const Case cases[] = {
      {{"s", "--machine-host", "/a/x.exe"},
       Flavour::machine_host,
       "ZelvoMachineHost",
       "/a/x.exe",
       ""},
      {{"s", "--desktop-host", "/a/x.exe", "S-1-5-21-1"},
       Flavour::desktop_host,
       "ZelvoDesktopHost",
       "/a/x.exe",
       "S-1-5-21-1"},
      {{"s", "/a/x.exe", "S-1-5-21-1"}, Flavour::launcher, "ZelvoHost", "/a/x.exe", "S-1-5-21-1"},
      {{"s"}, Flavour::launcher, "ZelvoHost", "", ""},
      {{"s", "--Machine-Host", "/a/x.exe"},
       Flavour::launcher,
       "ZelvoHost",
       "--Machine-Host",
       "/a/x.exe"},
  };
  for (const auto& c : cases) {
    const auto a = read_service_arguments(c.args);
    EXPECT_EQ(a.flavour, c.flavour) << c.args.size();
    EXPECT_EQ(a.service_name, c.name);
    EXPECT_EQ(a.helper_path, c.helper);
    EXPECT_EQ(a.enrolled_sid, c.sid);
  }
}

// Real entries are created under the test machine root so the attribute query sees a file, a
// directory named like an exe, a symlink, a non-exe file and a bare ".exe".
TEST(ServiceArguments, AFullHelperExePathAndASidAreRequired) {
  const TestMachine machine;
  const fs::path dir = machine.root() / "Program Files" / "Zelvo";
  fs::create_directories(dir / "folder.exe");
  for (const char* file : {"zelvo-desktop.exe", "UPPER.EXE", "tool.bin", ".exe"})
    std::ofstream(dir / file) << "x";
  // The link must be refused even though its target is a valid helper.
  fs::create_symlink(dir / "zelvo-desktop.exe", dir / "link.exe");
  struct Case {
    fs::path helper;
    Flavour flavour;
    std::string sid;
    bool valid;
  };
  const std::string sid = "S-1-5-21-1";
  // ".exe" is only 4 characters, so it has no name before the extension. "S-1-" plus 124 ones is
  // 128 bytes and passes, while 125 makes 129 and fails. "S-1" is 3 bytes. "s-1-" fails because
  // the prefix test is case-sensitive.
  const Case cases[] = {
      {dir / "zelvo-desktop.exe", Flavour::desktop_host, sid, true},
      {dir / "UPPER.EXE", Flavour::launcher, sid, true},
      {dir / "zelvo-desktop.exe", Flavour::machine_host, "", true},  // no SID used
      {"Program Files/Zelvo/zelvo-desktop.exe", Flavour::machine_host, "", false},
      {dir / "missing.exe", Flavour::machine_host, "", false},
      {dir / "folder.exe", Flavour::machine_host, "", false},
      {dir / "link.exe", Flavour::machine_host, "", false},
      {dir / "tool.bin", Flavour::machine_host, "", false},
      {dir / ".exe", Flavour::machine_host, "", false},
      {"", Flavour::machine_host, "", false},
      {dir / "zelvo-desktop.exe", Flavour::launcher, "S-1", false},
      {dir / "zelvo-desktop.exe", Flavour::launcher, "s-1-5-21-1", false},
      {dir / "zelvo-desktop.exe", Flavour::desktop_host, "S-1-" + std::string(125, '1'), false},
      {dir / "zelvo-desktop.exe", Flavour::desktop_host, "S-1-" + std::string(124, '1'), true},
  };
  for (const auto& c : cases) {
    ServiceArguments a;
    a.flavour = c.flavour;
    a.helper_path = c.helper;
    a.enrolled_sid = c.sid;
    const auto result = validate_service_arguments(a);
    EXPECT_EQ(result.has_value(), c.valid) << c.helper << " " << c.sid;
    if (!result) {
      EXPECT_EQ(result.error(), kHelperPathRequired);
    }
  }
}

TEST(ServiceControlHandler, StopsOnceAndAnswersASecondStopWithoutChange) {
  ServiceControl control;
  EXPECT_EQ(control.handle(platform::kServiceControlInterrogate), platform::kErrorSuccess);
  EXPECT_FALSE(control.stop().raised());
  // Pause and the unknown code 200 both fall to the default branch.
  EXPECT_EQ(control.handle(platform::kServiceControlPause), platform::kErrorCallNotImplemented);
  EXPECT_EQ(control.handle(200), platform::kErrorCallNotImplemented);
  EXPECT_EQ(control.handle(platform::kServiceControlStop), platform::kErrorSuccess);
  EXPECT_TRUE(control.stop().raised());
  // The manager may send a second stop, since no stop-pending state was reported.
  EXPECT_EQ(control.handle(platform::kServiceControlStop), platform::kErrorSuccess);
  EXPECT_TRUE(control.stop().raised());
}

// A launched process, as /proc shows it.
struct Seen {
  // False for a zombie and when no State line is found.
  bool running = false;
  // Stays 0 when no Uid line is found.
  uid_t uid = 0;
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

// A trailing NUL adds no empty entry, because the loop stops once start reaches the size. For
// example, "a\0\0b" gives {"a", "", "b"}: the first pass pushes "a", the second pushes "" at the
// adjacent NUL, and the third finds no NUL and pushes "b".
std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Seen look_at(std::uint32_t pid) {
  Seen seen;
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string status = read_all(proc / "status");
  const auto state = status.find("State:\t");
  // "State:\t" is 7 characters, so the index lands on the state letter. A 'Z' process has exited
  // but keeps its /proc entry until reaped, so it counts as not running.
  seen.running = state != std::string::npos && status[state + 7] != 'Z';
  const auto uid = status.find("Uid:\t");
  // stoul stops at the tab after the first field, so this reads the real uid and not the effective
  // one.
  if (uid != std::string::npos) seen.uid = static_cast<uid_t>(std::stoul(status.substr(uid + 5)));
  seen.args = nul_separated(read_all(proc / "cmdline"));
  seen.environment = nul_separated(read_all(proc / "environ"));
  return seen;
}

bool has(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

class SessionLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "launching as another user needs LocalSystem";
    // 0755 lets accounts other than root read and enter the directory.
    fs::create_directories(machine_.root() / "system");
    ::chmod((machine_.root() / "system").c_str(), 0755);
  }
  // For example, console(2, kUser) writes {"session":2,"user":"S-1-22-1-65534","locked":false},
  // replacing any earlier content.
  void console(std::uint32_t session, std::string_view user) {
    std::ofstream(machine_.root() / "system" / "console", std::ios::trunc)
        << R"({"session":)" << session << R"(,"user":")" << user << R"(","locked":false})";
  }
  // Ends the launcher's copy, as a stop does.
  static void end(Launcher& launcher) {
    StopSignal stop;
    // With the signal already raised, run makes one pass and then ends the held process.
    stop.raise();
    launcher.run(stop);
  }
  fs::path broker_pipe(std::uint32_t pid) const {
    return machine_.root() / "system" / "pipes" / ("ZelvoHost-SAS-" + std::to_string(pid));
  }

  // install_ is built from machine_, and members are initialised in declaration order, so machine_
  // must come first.
  TestMachine machine_;
  TestInstallation install_{machine_};
  TestClock clock_;
};

TEST_F(SessionLaunch, RunsTheApplicationAsTheConsoleUserWithTheUsersEnvironment) {
  ::setenv("ZELVO_TEST_CALLER_ONLY", "1", 1);
  // The variable is only in this test process's environment, so its absence in the child below
  // shows the child got the user's block and not the caller's.
  console(2, kUser);
  auto launched = launch_in_session(install_.desktop(), 2, kUser, clock_);
  ::unsetenv("ZELVO_TEST_CALLER_ONLY");
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->session_id, 2u);
  const Seen seen = look_at(launched->process_id);
  EXPECT_TRUE(seen.running);
  EXPECT_EQ(seen.uid, kUserUid);
  EXPECT_EQ(seen.args,
            (std::vector<std::string>{install_.desktop().string(), "--host-only", "--minimized"}));
  EXPECT_TRUE(has(seen.environment, "ZELVO_SESSION_ID=2"));
  EXPECT_TRUE(has(seen.environment, "USERNAME=nobody"));
  EXPECT_TRUE(has(seen.environment, "ZELVO_MACHINE_ROOT=" + machine_.root().string()));
  EXPECT_FALSE(has(seen.environment, "ZELVO_TEST_CALLER_ONLY=1"));
  // Its own SAS pipe, while the launch result holds the broker.
  EXPECT_TRUE(launched->broker.has_value());
  EXPECT_TRUE(fs::exists(broker_pipe(launched->process_id)));
  // The pipe disappears only once the broker is dropped; ending the process alone is not what
  // removes it.
  platform::terminate_process(launched->process, 0);
  launched->broker.reset();
  EXPECT_FALSE(fs::exists(broker_pipe(launched->process_id)));

  // The user is compared ignoring ASCII case.
  auto again = launch_in_session(install_.desktop(), 2, "s-1-22-1-65534", clock_);
  ASSERT_TRUE(again) << again.error();
  platform::terminate_process(again->process, 0);

  // Another user at the console makes the SID comparison fail.
  console(2, "S-1-5-18");
  EXPECT_EQ(launch_in_session(install_.desktop(), 2, kUser, clock_).error(), kUserNotEnrolled);
  // Session 3 has no console entry, so the token query fails.
  EXPECT_FALSE(launch_in_session(install_.desktop(), 3, kUser, clock_));  // no such session
}

// No clock time has passed before the first launch, so its deadline is the start time plus 15 s.
// Session 3's copy therefore cannot start before the single advance below.
TEST_F(SessionLaunch, LauncherFollowsTheConsoleSessionAndWaitsFifteenSecondsAfterALaunch) {
  Launcher launcher(install_.desktop(), std::string(kUser), clock_);
  launcher.pass();
  EXPECT_EQ(launcher.held(), nullptr);  // no console session yet

  console(2, kUser);
  launcher.pass();
  ASSERT_NE(launcher.held(), nullptr);
  const std::uint32_t first = launcher.held()->process_id;
  EXPECT_TRUE(look_at(first).running);
  launcher.pass();
  EXPECT_EQ(launcher.held()->process_id, first);

  // A new console session: the old copy ends at once; the next starts 15 s after the last launch.
  console(3, kUser);
  launcher.pass();
  EXPECT_EQ(launcher.held(), nullptr)
      << "still holds the copy of session " << launcher.held()->session_id;
  EXPECT_FALSE(look_at(first).running);
  // The clock now equals the deadline exactly, so `now < retry_at_` is false and the pass may
  // launch.
  clock_.advance(kLaunchRetry);
  launcher.pass();
  ASSERT_NE(launcher.held(), nullptr);
  EXPECT_EQ(launcher.held()->session_id, 3u);
  EXPECT_TRUE(has(look_at(launcher.held()->process_id).environment, "ZELVO_SESSION_ID=3"));

  // A copy that ended is forgotten and started again once the retry deadline has passed.
  const std::uint32_t second = launcher.held()->process_id;
  // The wait gives the killed process up to about 2 s to become a zombie, since the next pass
  // reads its exit code.
  ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
  for (int i = 0; i < 2000 && look_at(second).running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The session-3 launch moved the deadline 15 s past the current time, so this pass only forgets
  // the dead copy and does not launch.
  launcher.pass();
  EXPECT_EQ(launcher.held(), nullptr);
  clock_.advance(kLaunchRetry);
  launcher.pass();
  ASSERT_NE(launcher.held(), nullptr);
  EXPECT_NE(launcher.held()->process_id, second);
  end(launcher);
}

// The failed launch at the start time sets the deadline 15 s on. The session change, and a clock 1
// ms short of it, leave the launcher idle. Only reaching the deadline exactly lets session 3
// launch.
TEST_F(SessionLaunch, AFailedLaunchIsNotRetriedForFifteenSecondsEvenAfterASessionChange) {
  Launcher launcher(install_.desktop(), std::string(kUser), clock_);
  console(2, "S-1-5-18");  // somebody else at the console
  launcher.pass();
  EXPECT_EQ(launcher.held(), nullptr);
  console(3, kUser);
  launcher.pass();
  EXPECT_EQ(launcher.held(), nullptr);
  clock_.advance(kLaunchRetry - milliseconds(1));
  launcher.pass();
  EXPECT_EQ(launcher.held(), nullptr);
  clock_.advance(milliseconds(1));
  launcher.pass();
  ASSERT_NE(launcher.held(), nullptr);
  EXPECT_EQ(launcher.held()->session_id, 3u);
  end(launcher);
}

TEST_F(SessionLaunch, AStopEndsTheLauncherAtOnceAndTheCopyWithIt) {
  console(2, kUser);
  Launcher launcher(install_.desktop(), std::string(kUser), clock_);
  StopSignal stop;
  // The test clock never reaches the 5 s wait's end: only the stop signal can end it.
  auto running = std::async(std::launch::async, [&] { launcher.run(stop); });
  const fs::path pipes = machine_.root() / "system" / "pipes";
  std::optional<std::uint32_t> pid;
  // Polling for up to about 5000 ms; the broker pipe's name carries the launched process id.
  for (int i = 0; i < 5000 && !pid; ++i) {
    std::error_code ec;
    // The error-code form keeps the loop going while the pipes directory does not exist yet.
    for (const auto& entry : fs::directory_iterator(pipes, ec))
      if (entry.path().filename().string().starts_with("ZelvoHost-SAS-"))
        pid = std::stoul(entry.path().filename().string().substr(14));
    if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.raise();
  // A run that waits out its 5 s pass, which the test clock never reaches, would fail this bounded
  // wait.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(pid);
  EXPECT_EQ(launcher.held(), nullptr);
  // run's final forget(true) terminated the copy, and it also dropped the held process.
  EXPECT_FALSE(look_at(*pid).running);
}

}  // namespace
}  // namespace zelvo::service
