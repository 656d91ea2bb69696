// The three service flavours of the installed executable, started, stopped and restarted by the
// simulated machine's service control manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "machine_identity/machine_identity.hpp"
#include "machine_store/registration.hpp"
#include "machine_store/test_machine.hpp"
#include "platform/posix/service_control_manager.hpp"
#include "platform/service_manager.hpp"
#include "platform/test_service_manager.hpp"
#include "service/test_installation.hpp"

namespace zelvo::service {
namespace {

namespace fs = std::filesystem;
using machine_store::testing::read_all;
using machine_store::testing::TestMachine;
using platform::testing::TestServiceManager;
using platform::testing::wait_for_service;
using testing::TestInstallation;

// A SID whose process runs with uid 65534, as the launcher test checks in /proc. It is passed to
// the desktop host and launcher commands.
constexpr std::string_view kUser = "S-1-22-1-65534";

// Predicates for wait_for_service and for checking the statuses it returns.
bool running(const platform::ServiceStatus& s) {
  return s.current_state == platform::kServiceRunning;
}
bool stopped(const platform::ServiceStatus& s) {
  return s.current_state == platform::kServiceStopped;
}

// Waits (at most 10 s) until `path` exists.
bool appears(const fs::path& path) {
  // Polls once per millisecond for up to 10000 rounds. The final exists call gives the result, so
  // a path that shows up during the last sleep still counts.
  for (int i = 0; i < 10000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs::exists(path);
}

// Gives each test a fresh simulated machine with the installation laid out, plus a service control
// manager. Member order matters: install_ is built from machine_, so machine_ must be constructed
// first.
class ServiceFlavours : public ::testing::Test {
 protected:
  // Only the test-clock subclass passes true, and the service manager takes that value when SetUp
  // constructs it.
  explicit ServiceFlavours(bool test_clock = false) : test_clock_(test_clock) {}
  void SetUp() override {
    // Skips rather than fails without root, since the services need LocalSystem rights.
    if (::geteuid() != 0) GTEST_SKIP() << "services run as LocalSystem";
    // The system directory holds the console file and the pipes directory the tests look at. Mode
    // 0755 leaves it writable by root alone.
    fs::create_directories(machine_.root() / "system");
    ::chmod((machine_.root() / "system").c_str(), 0755);
    // The manager and so the services inherit ProgramFiles from this process.
    scm_.emplace(test_clock_);
    // The manager must be ready before a handle can be opened on it.
    ASSERT_TRUE(scm_->ready());
    // Every test creates and controls its services through this all-access handle.
    auto manager = platform::open_sc_manager(platform::kScManagerAllAccess);
    ASSERT_TRUE(manager);
    manager_ = *manager;
  }

  platform::ServiceHandle create(const std::string& name, const std::string& command) {
    platform::ServiceCreation creation;
    creation.name = name;
    creation.display_name = name;
    creation.binary_path_name = command;
    auto service = platform::create_service(manager_, creation, platform::kServiceAllAccess);
    // A failed creation is recorded, and an empty handle is returned, so the test fails at its
    // next step instead of dereferencing an error.
    EXPECT_TRUE(service) << service.error();
    return service ? *service : platform::ServiceHandle();
  }

  // What the machine-host service needs to stay in its run loop: the machine key and a
  // registration (the server is out of reach, so it keeps retrying until stopped).
  void enroll() {
    // The machine key is created if it is missing. Without it and the stored registration, the
    // machine host's start checks fail, as the exit-code-one test shows.
    ASSERT_TRUE(
        machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing));
    machine_store::Registration r;
    r.refresh_token = SecretString(std::string(40, 'r'));
    r.device_name = "Muhasebe-PC";
    r.identity_name = "ayse";
    r.owner_name = "Ayşe";
    r.unattended = true;
    ASSERT_TRUE(machine_store::store_registration(r));
  }

  void console(std::uint32_t session, std::string_view user) {
    // Writes the console state as one JSON object. For example, console(2, kUser) gives
    // {"session":2,"user":"S-1-22-1-65534","locked":false}.
    std::ofstream(machine_.root() / "system" / "console", std::ios::trunc)
        << R"({"session":)" << session << R"(,"user":")" << user << R"(","locked":false})";
  }

  // Starts the service and waits until it runs.
  void start_running(const platform::ServiceHandle& service) {
    ASSERT_TRUE(platform::start_service(service));
    // wait_for_service may return nothing, so the test checks both that a status came back and
    // that it is running.
    const auto up = wait_for_service(service.name(), running);
    ASSERT_TRUE(up && running(*up));
  }
  // Stops it and returns the recorded stopped status.
  std::optional<platform::ServiceStatus> stop(const platform::ServiceHandle& service) {
    // This only sends the control. The status returned comes from waiting for the stopped report,
    // which carries the exit code the tests check.
    const auto answered = platform::control_service(service, platform::kServiceControlStop);
    EXPECT_TRUE(answered) << answered.error();
    return wait_for_service(service.name(), stopped);
  }

  bool test_clock_;
  TestMachine machine_;
  TestInstallation install_{machine_};
  // Optional so that construction waits until SetUp has passed the root check and created the
  // system directory.
  std::optional<TestServiceManager> scm_;
  platform::ServiceManagerHandle manager_;
};

// Same fixture, but its service manager runs on a clock the test advances by hand, so restart
// delays can be stepped through exactly.
class ServiceFlavoursOnATestClock : public ServiceFlavours {
 protected:
  ServiceFlavoursOnATestClock() : ServiceFlavours(true) {}
};

TEST_F(ServiceFlavours, MachineHostRunsItsHostLoopUntilStopped) {
  enroll();
  const auto service = create("ZelvoMachineHost", install_.machine_host_command());
  start_running(service);
  const auto down = stop(service);
  ASSERT_TRUE(down && stopped(*down));
  EXPECT_EQ(down->win32_exit_code, 0u);
}

TEST_F(ServiceFlavours, MachineHostWhoseHostThreadFailsStopsWithExitCodeOne) {
  // Not enrolled: the host thread's start checks fail, and its result decides the exit code.
  const auto service = create("ZelvoMachineHost", install_.machine_host_command());
  ASSERT_TRUE(platform::start_service(service));
  // The wait ends only on a stopped status whose exit code is not 1077, so a stopped report
  // carrying that code does not end it.
  const auto down = wait_for_service(service.name(), [](const platform::ServiceStatus& s) {
    return s.current_state == platform::kServiceStopped && s.win32_exit_code != 1077;
  });
  ASSERT_TRUE(down && stopped(*down));
  EXPECT_EQ(down->win32_exit_code, 1u);
}

TEST_F(ServiceFlavours, DesktopHostServesItsPipeUntilStopped) {
  // The broker's pipe appears as a file under the simulated system directory, which lets the test
  // see when it serves and when it is gone.
  const fs::path pipe = machine_.root() / "system" / "pipes" / "ZelvoDesktopHost-SAS";
  const auto service =
      create("ZelvoDesktopHost", install_.desktop_host_command(std::string(kUser)));
  start_running(service);
  // The broker starts once running is reported.
  EXPECT_TRUE(appears(pipe));
  const auto down = stop(service);
  ASSERT_TRUE(down && stopped(*down));
  EXPECT_EQ(down->win32_exit_code, 0u);
  // Stopping removes the pipe, and the restart below relies on that to take the same name again.
  EXPECT_FALSE(fs::exists(pipe));
  // Started again at once, it finds its pipe name free.
  start_running(service);
  EXPECT_TRUE(appears(pipe));
  // Stopped a second time, it again reports exit code 0.
  EXPECT_EQ(stop(service)->win32_exit_code, 0u);
}

// The helper is a copy of the installed desktop application, so only its location outside the
// program files folders makes the start fail.
TEST_F(ServiceFlavours, DesktopHostWithAHelperOutsideProgramFilesStopsWithExitCodeOne) {
  const fs::path elsewhere = machine_.root() / "Elsewhere" / "zelvo-desktop.exe";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(install_.desktop(), elsewhere);
  // Built by hand in the form desktop_host_binary_path produces, with only the helper path
  // changed.
  const auto service =
      create("ZelvoDesktopHost", "\"" + install_.servis().string() + "\" --desktop-host \"" +
                                     elsewhere.string() + "\" \"" + std::string(kUser) + "\"");
  ASSERT_TRUE(platform::start_service(service));
  const auto down = wait_for_service(service.name(), [](const platform::ServiceStatus& s) {
    return s.current_state == platform::kServiceStopped && s.win32_exit_code != 1077;
  });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->win32_exit_code, 1u);
}

TEST_F(ServiceFlavours, LauncherKeepsTheApplicationRunningAndEndsItWhenStopped) {
  // Session 2 is signed in as kUser, the same user the launcher command names.
  console(2, kUser);
  const auto service = create("ZelvoHost", install_.launcher_command(std::string(kUser)));
  start_running(service);
  // The copy shows itself by its SAS pipe, named after its process id.
  const fs::path pipes = machine_.root() / "system" / "pipes";
  std::optional<pid_t> copy;
  // Scans the pipes directory once per millisecond, for at most 10000 rounds, for a name starting
  // with ZelvoHost-SAS-. A missing directory only makes the iteration empty through ec.
  for (int i = 0; i < 10000 && !copy; ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pipes, ec))
      if (entry.path().filename().string().starts_with("ZelvoHost-SAS-"))
        copy = static_cast<pid_t>(std::stol(entry.path().filename().string().substr(14)));
    if (!copy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(copy);
  // The copy must run as uid 65534, the user behind kUser, not as root.
  EXPECT_NE(read_all("/proc/" + std::to_string(*copy) + "/status").find("Uid:\t65534"),
            std::string::npos);
  const auto down = stop(service);
  ASSERT_TRUE(down && stopped(*down));
  EXPECT_EQ(down->win32_exit_code, 0u);
  // Signal 0 only asks whether the pid still exists, so a nonzero result means it is gone.
  EXPECT_NE(::kill(*copy, 0), 0);  // ended (and collected by the service before it stopped)
}

// A relative helper path fails validation, and the service ends with the manager's aborted-process
// code rather than 0 or 1.
TEST_F(ServiceFlavours, ArgumentsThatFailValidationEndTheServiceWithoutAStatus) {
  // A relative helper path: the service main returns before it registers anything, so the
  // process ends without a stopped report.
  const auto service =
      create("ZelvoHost", "\"" + install_.servis().string() + "\" zelvo-desktop.exe S-1-5-18");
  ASSERT_TRUE(platform::start_service(service));
  const auto down = wait_for_service(service.name(), [](const platform::ServiceStatus& s) {
    return s.current_state == platform::kServiceStopped && s.win32_exit_code != 1077;
  });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->win32_exit_code, platform::kErrorProcessAborted);
}

TEST_F(ServiceFlavoursOnATestClock, KilledMachineHostIsRestartedAfterFiveSeconds) {
  enroll();
  const auto service = create("ZelvoMachineHost", install_.machine_host_command());
  // The same actions enabled_failure_actions configures: reset after 86400 s, restart after 5000
  // ms, then after 15000 ms, then nothing.
  ASSERT_TRUE(platform::set_service_failure_actions(
      service,
      {86400, {{platform::kScActionRestart, 5000}, {platform::kScActionRestart, 15000}, {}}}));
  start_running(service);
  const auto before = platform::query_service_status(service);
  ASSERT_TRUE(before);
  // SIGKILL gives the service no chance to report, so the manager records the exit as aborted.
  ASSERT_EQ(::kill(static_cast<pid_t>(before->process_id), SIGKILL), 0);
  const auto down = wait_for_service(service.name(), stopped);
  ASSERT_TRUE(down && stopped(*down));
  EXPECT_EQ(down->win32_exit_code, platform::kErrorProcessAborted);
  // 4999 ms is one short of the first restart delay, so the service must still be stopped. The
  // next millisecond reaches 5000 and triggers the restart.
  ASSERT_TRUE(platform::posix::advance_service_manager_clock(milliseconds(4999)));
  EXPECT_TRUE(stopped(*platform::query_service_status(service)));
  ASSERT_TRUE(platform::posix::advance_service_manager_clock(milliseconds(1)));
  const auto again = wait_for_service(service.name(), running);
  ASSERT_TRUE(again && running(*again));
  // A new process id shows the restart began a fresh process.
  EXPECT_NE(again->process_id, before->process_id);
  EXPECT_EQ(stop(service)->win32_exit_code, 0u);
}

}  // namespace
}  // namespace zelvo::service
