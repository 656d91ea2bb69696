// Service installation and maintenance against the simulated machine's service control manager,
// with real service processes: a stand-in for the installed service executable (which can be told
// to ignore stop or to start slowly) for the configure and stop rules, and the built service
// executable itself for the maintenance modes.
#include "service/installation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "child_process.hpp"
#include "machine_store/registration.hpp"
#include "machine_store/test_machine.hpp"
#include "platform/test_service_manager.hpp"

namespace zelvo::service {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using lab::ChildProcess;
using machine_store::testing::TestMachine;
using p::testing::TestServiceManager;
using p::testing::wait_for_service;

// Both paths sit in the build directory. One of these two executables is copied in as the
// installed service executable, depending on the test.
const fs::path kStandIn = ZELVO_BINARY_DIR "/apps/host/zelvo_test_installed_service";
const fs::path kBuiltServis = ZELVO_BINARY_DIR "/apps/host/ZelvoServis.exe";
// Any program that stays up for a while stands for the desktop application's image.
const fs::path kSleep = "/bin/sleep";
// The desktop-host path built for the verified requester is expected to carry this SID.
constexpr std::string_view kLocalSystemSid = "S-1-5-18";

bool running(const p::ServiceStatus& s) {
  return s.current_state == p::kServiceRunning;
}
bool stopped(const p::ServiceStatus& s) {
  return s.current_state == p::kServiceStopped;
}

// Fixture around a simulated service manager, optionally on a clock of its own. SetUp opens the
// manager with full access for the helpers. machine_ is declared before scm_, so the machine is
// constructed first and destroyed last.
class Installation : public ::testing::Test {
 protected:
  explicit Installation(bool manager_test_clock = false) : scm_(manager_test_clock) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as LocalSystem";
    ASSERT_TRUE(scm_.ready());
    auto manager = p::open_sc_manager(p::kScManagerAllAccess);
    ASSERT_TRUE(manager);
    manager_ = *manager;
  }
  // install() points ProgramFiles at the test machine; clearing it keeps that value from reaching
  // the next test.
  void TearDown() override { ::unsetenv("ProgramFiles"); }

  // Installs `servis` as the service executable, protected as an installer leaves it.
  InstalledApplication install(const fs::path& servis = kStandIn) {
    // Copies `servis` in as ZelvoServis.exe and the sleep program in as the desktop application,
    // both with mode 0755, under the machine's Program Files. ProgramFiles is set before
    // check_installed_application runs against those copies. If the check fails, the failure is
    // recorded and an empty InstalledApplication is returned.
    dir_ = machine_.root() / "Program Files" / "Zelvo";
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    for (const auto& [from, to] : {std::pair{servis, fs::path("ZelvoServis.exe")},
                                   std::pair{kSleep, fs::path("zelvo-desktop.exe")}}) {
      fs::copy_file(from, dir_ / to, fs::copy_options::overwrite_existing);
      ::chmod((dir_ / to).c_str(), 0755);
    }
    ::setenv("ProgramFiles", (machine_.root() / "Program Files").c_str(), 1);
    auto installed = check_installed_application(dir_ / "ZelvoServis.exe");
    EXPECT_TRUE(installed) << installed.error().code();
    return installed ? *installed : InstalledApplication{};
  }
  // Creates or removes an empty marker file in the install directory. The tests use "ignore-stop"
  // and "slow-start" to change how the installed executable behaves as a service.
  void mark(const char* name, bool on) {
    if (on)
      std::ofstream(dir_ / name) << "";
    else
      fs::remove(dir_ / name);
  }

  p::ServiceHandle open(std::string_view name) {
    // If the open fails, the failure is recorded and a default handle is returned, so the query
    // helpers below fail on it as well.
    auto service = p::open_service(manager_, name, p::kServiceAllAccess);
    EXPECT_TRUE(service) << name;
    return service ? *service : p::ServiceHandle();
  }
  bool exists(std::string_view name) {
    // Only query-status rights are asked for; failing to open at all is read as the service not
    // existing.
    return p::open_service(manager_, name, p::kServiceQueryStatus).has_value();
  }
  p::ServiceConfig config(std::string_view name) {
    std::uint32_t needed = 0;
    return p::query_service_config(open(name), kMaxServiceConfigBytes, needed).value();
  }
  p::ServiceStatus status(std::string_view name) {
    return p::query_service_status(open(name)).value();
  }
  p::FailureActions actions(std::string_view name) {
    return p::query_service_failure_actions(open(name)).value();
  }
  // Registers a service as some other installer would.
  void create(std::string_view name, const std::string& binary_path,
              std::uint32_t start_type = p::kServiceDemandStart,
              std::uint32_t type = p::kServiceWin32OwnProcess,
              std::optional<std::string> account = std::nullopt) {
    // Defaults to demand start, own-process type and the default account. ASSERT_TRUE inside a
    // void helper returns from the helper only, so the calling test continues after a failed
    // create.
    p::ServiceCreation creation;
    creation.name = std::string(name);
    creation.binary_path_name = binary_path;
    creation.start_type = start_type;
    creation.service_type = type;
    creation.account = std::move(account);
    ASSERT_TRUE(p::create_service(manager_, creation, p::kServiceAllAccess)) << name;
  }

  TestMachine machine_;
  TestServiceManager scm_;
  p::ServiceManagerHandle manager_;
  fs::path dir_;
};

TEST_F(Installation, ConfigureCreatesStopsSwitchesAndStarts) {
  const auto installed = install();
  // The expected command line: the quoted service executable, --machine-host, and the quoted
  // desktop application.
  const std::string machine_host = machine_host_binary_path(installed);
  EXPECT_EQ(machine_host, "\"" + installed.service_executable.string() + "\" --machine-host \"" +
                              installed.desktop_application.string() + "\"");

  // Disabling what is not there creates nothing.
  EXPECT_EQ(
      configure_service(kMachineHostServiceName, machine_host, false, real_clock()).error().code(),
      code::machine_service_install_failed);
  // Configuring with enable false on a missing service fails with machine_service_install_failed
  // and leaves nothing behind.
  EXPECT_FALSE(exists(kMachineHostServiceName));

  ASSERT_TRUE(install_and_start_machine_host(installed, real_clock()));
  const auto created = config(kMachineHostServiceName);
  EXPECT_EQ(created.binary_path_name, machine_host);
  EXPECT_EQ(created.service_start_name, "LocalSystem");
  EXPECT_EQ(created.service_type, p::kServiceWin32OwnProcess);
  EXPECT_EQ(created.start_type, p::kServiceAutoStart);
  EXPECT_EQ(created.error_control, p::kServiceErrorNormal);
  EXPECT_EQ(created.display_name, "Zelvo machine Host");
  // A reset period of 86400 s (one day), a restart after 5000 ms, another after 15000 ms, then no
  // action.
  const p::FailureActions expected{
      86400, {{p::kScActionRestart, 5000}, {p::kScActionRestart, 15000}, {p::kScActionNone, 0}}};
  EXPECT_EQ(actions(kMachineHostServiceName), expected);
  ASSERT_TRUE(running(*wait_for_service(kMachineHostServiceName, running)));

  // Disabling a running service stops it first; the failure actions stay.
  ASSERT_TRUE(configure_service(kMachineHostServiceName, machine_host, false, real_clock()));
  EXPECT_TRUE(stopped(status(kMachineHostServiceName)));
  // Exit code 0 after the stop shows the service ended through the stop control.
  EXPECT_EQ(status(kMachineHostServiceName).win32_exit_code, 0u);
  EXPECT_EQ(config(kMachineHostServiceName).start_type, p::kServiceDisabled);
  EXPECT_EQ(actions(kMachineHostServiceName), expected);

  // Enabled and started again over the disabled one; the handle configure returns can start it.
  auto handle = configure_service(kMachineHostServiceName, machine_host, true, real_clock());
  ASSERT_TRUE(handle);
  EXPECT_EQ(config(kMachineHostServiceName).start_type, p::kServiceAutoStart);
  ASSERT_TRUE(p::start_service(*handle));
  EXPECT_TRUE(running(*wait_for_service(kMachineHostServiceName, running)));
  // The same installation under a path in other letter case is still ours.
  std::string upper = machine_host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(configure_service(kMachineHostServiceName, upper, true, real_clock()));
  EXPECT_TRUE(stopped(status(kMachineHostServiceName)));
}

TEST_F(Installation, ForeignServicesAreConflictsAndLeftAsTheyWere) {
  const auto installed = install();
  const std::string ours = machine_host_binary_path(installed);
  // Each case differs from an owned service in exactly one respect: the executable path, a
  // trailing argument, the account, or a shared-process type.
  struct Case {
    const char* what;
    std::string binary_path;
    std::uint32_t type;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"another program",
       "\"/opt/other/ZelvoServis.exe\" --machine-host \"" + installed.desktop_application.string() +
           "\"",
       p::kServiceWin32OwnProcess, std::nullopt},
      {"extra argument", ours + " --debug", p::kServiceWin32OwnProcess, std::nullopt},
      {"another account", ours, p::kServiceWin32OwnProcess, "NT AUTHORITY\\LocalService"},
      {"shared process", ours, p::kServiceWin32ShareProcess, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every entry point (configure, install-and-start, both maintenance runs) must report the
    // conflict. The service must then be untouched: same path, demand start, no failure actions,
    // never started. It is deleted at the end of each pass so the next case can create the name
    // again.
    create(kMachineHostServiceName, c.binary_path, p::kServiceDemandStart, c.type, c.account);
    EXPECT_EQ(configure_service(kMachineHostServiceName, ours, true, real_clock()).error().code(),
              code::machine_existing_service_conflict)
        << c.what;
    EXPECT_EQ(install_and_start_machine_host(installed, real_clock()).error().code(),
              code::machine_existing_service_conflict)
        << c.what;
    for (const auto maintenance : {Maintenance::restart, Maintenance::remove})
      EXPECT_EQ(maintain_services(installed, maintenance, real_clock()).error().code(),
                code::machine_existing_service_conflict)
          << c.what;
    const auto kept = config(kMachineHostServiceName);
    EXPECT_EQ(kept.binary_path_name, c.binary_path) << c.what;
    EXPECT_EQ(kept.start_type, p::kServiceDemandStart) << c.what;
    EXPECT_TRUE(actions(kMachineHostServiceName).actions.empty()) << c.what;
    EXPECT_EQ(status(kMachineHostServiceName).win32_exit_code, p::kErrorServiceNeverStarted)
        << c.what;
    ASSERT_TRUE(p::delete_service(open(kMachineHostServiceName)));
  }
}

// The service manager on a clock of its own, for the failure actions' delays.
class InstallationManagerClock : public Installation {
 protected:
  InstallationManagerClock() : Installation(true) {}
};

// The process is killed with SIGKILL, so the service stops with kErrorProcessAborted and pid 0.
// The manager's clock is then advanced 4900 ms, where the service must still be stopped. A further
// 100 ms reaches the 5000 ms first failure action, and a new process comes up.
TEST_F(InstallationManagerClock, AKilledMachineHostIsRestartedAfterFiveSeconds) {
  const auto installed = install();
  ASSERT_TRUE(install_and_start_machine_host(installed, real_clock()));
  const auto up = wait_for_service(kMachineHostServiceName, running);
  ASSERT_TRUE(up && running(*up));
  ASSERT_EQ(::kill(static_cast<pid_t>(up->process_id), SIGKILL), 0);
  const auto down = wait_for_service(kMachineHostServiceName, [](const p::ServiceStatus& s) {
    return s.current_state == p::kServiceStopped && s.process_id == 0;
  });
  ASSERT_TRUE(down && stopped(*down));
  EXPECT_EQ(down->win32_exit_code, p::kErrorProcessAborted);
  ASSERT_TRUE(p::posix::advance_service_manager_clock(milliseconds(4900)));
  EXPECT_TRUE(stopped(status(kMachineHostServiceName)));
  ASSERT_TRUE(p::posix::advance_service_manager_clock(milliseconds(100)));
  const auto again = wait_for_service(kMachineHostServiceName, running);
  ASSERT_TRUE(again && running(*again));
  EXPECT_NE(again->process_id, up->process_id);
}

// Traced cases: "S-1-" is 4 bytes, the minimum, and is accepted. "S-1-" plus 124 ones is 128 bytes
// and is accepted, while 125 ones make 129 and are rejected. The upper-cased prefix still matches
// because the prefix is compared in lower case. "s-1-5-18" is rejected because the SID is read
// from the original text. A trailing 'x', a space, a missing quote on either side, an empty SID or
// --machine-host all fail.
TEST(DesktopHostBinaryPath, TheSidIsReadFromTheTextAsWritten) {
  const InstalledApplication installed{"/pf/Zelvo/zelvo-desktop.exe", "/pf/Zelvo/ZelvoServis.exe"};
  const std::string prefix =
      R"("/pf/Zelvo/ZelvoServis.exe" --desktop-host "/pf/Zelvo/zelvo-desktop.exe" )";
  EXPECT_EQ(desktop_host_binary_path(installed, "S-1-5-21-7"), prefix + "\"S-1-5-21-7\"");
  struct Case {
    std::string path;
    bool ours;
  };
  const Case cases[] = {
      {prefix + "\"S-1-5-21-1-2-3-1001\"", true},
      {R"("/PF/ZELVO/ZELVOSERVIS.EXE" --DESKTOP-HOST "/pf/zelvo/ZELVO-DESKTOP.EXE" "S-1-5-18")",
       true},
      {prefix + "\"S-1-\"", true},
      {prefix + "\"s-1-5-18\"", false},
      {prefix + "\"S-1\"", false},
      {prefix + "\"S-1-5-18x\"", false},
      {prefix + "\"S-1-5 18\"", false},
      {prefix + "\"S-1-" + std::string(125, '1') + "\"", false},
      {prefix + "\"S-1-" + std::string(124, '1') + "\"", true},
      {prefix + "\"S-1-5-18", false},
      {prefix + "\"", false},
      {prefix + "S-1-5-18\"", false},
      {R"("/pf/Zelvo/ZelvoServis.exe" --machine-host "/pf/Zelvo/zelvo-desktop.exe" "S-1-5-18")",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_desktop_host_binary_path(c.path, installed), c.ours) << c.path;
}

TEST_F(Installation, AServiceThatIgnoresStopFailsInTimeAndKeepsItsStartType) {
  const auto installed = install();
  ASSERT_TRUE(install_and_start_machine_host(installed, real_clock()));
  ASSERT_TRUE(running(*wait_for_service(kMachineHostServiceName, running)));
  // From here on the running service ignores the stop control.
  mark("ignore-stop", true);

  // Every wait goes through the TestClock, so the 20 s and 25 s deadlines pass without real
  // waiting. The elapsed time must land at or past each deadline but under one second beyond it.
  TestClock clock;
  Instant start = clock.now();
  EXPECT_EQ(
      configure_service(kMachineHostServiceName, machine_host_binary_path(installed), false, clock)
          .error()
          .code(),
      code::machine_service_stop_failed);
  EXPECT_GE(clock.now() - start, kConfigureStopDeadline);
  EXPECT_LT(clock.now() - start, kConfigureStopDeadline + seconds(1));
  EXPECT_EQ(config(kMachineHostServiceName).start_type, p::kServiceAutoStart);
  EXPECT_TRUE(running(status(kMachineHostServiceName)));

  start = clock.now();
  EXPECT_EQ(maintain_services(installed, Maintenance::remove, clock).error().code(),
            code::machine_service_stop_failed);
  EXPECT_GE(clock.now() - start, kRemoveStopDeadline);
  EXPECT_LT(clock.now() - start, kRemoveStopDeadline + seconds(1));
  // After the failed removal the service is neither deleted nor stopped.
  EXPECT_TRUE(exists(kMachineHostServiceName));
  EXPECT_TRUE(running(status(kMachineHostServiceName)));

  // Once it listens again, removal goes through.
  mark("ignore-stop", false);
  EXPECT_TRUE(maintain_services(installed, Maintenance::remove, real_clock()));
  EXPECT_FALSE(exists(kMachineHostServiceName));
}

TEST_F(Installation, AServiceStillStartingIsStoppedOnceItRuns) {
  const auto installed = install();
  // With this marker the service reports start-pending for a while before it reports running.
  mark("slow-start", true);
  ASSERT_TRUE(install_and_start_machine_host(installed, real_clock()));
  // Start returns once the process has connected; it reports running a second later.
  EXPECT_EQ(status(kMachineHostServiceName).current_state, p::kServiceStartPending);
  // Even with enable true, configure stops a service that is still starting: it waits until the
  // service runs, then stops it with exit code 0, and does not start it.
  ASSERT_TRUE(configure_service(kMachineHostServiceName, machine_host_binary_path(installed), true,
                                real_clock()));
  EXPECT_TRUE(stopped(status(kMachineHostServiceName)));
  EXPECT_EQ(status(kMachineHostServiceName).win32_exit_code, 0u);
}

TEST_F(Installation, DesktopHostIsConfiguredForTheVerifiedRequester) {
  const auto installed = install();
  // The machine-host service is there already, under its own display name.
  ASSERT_TRUE(install_and_start_machine_host(installed, real_clock()));
  // The requester runs the installed desktop image (here, sleep 60). Until its exec completes,
  // /proc/pid/exe still names the test binary, so verification must wait for the installed path.
  ChildProcess requester({installed.desktop_application.string(), "60"},
                         machine_.root() / "requester.out");
  const auto pid = static_cast<std::uint32_t>(requester.pid());
  // Once it runs the installed image (not the test's, which it was forked from).
  ASSERT_TRUE(lab::eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
           installed.desktop_application;
  }));

  // Disabling before it was ever enabled creates nothing.
  EXPECT_EQ(switch_desktop_host(pid, installed, false, real_clock()).error().code(),
            code::machine_service_install_failed);
  ASSERT_TRUE(switch_desktop_host(pid, installed, true, real_clock()));
  const auto enabled = config(kDesktopHostServiceName);
  // The desktop host's binary path carries the requester's token SID.
  EXPECT_EQ(enabled.binary_path_name, desktop_host_binary_path(installed, kLocalSystemSid));
  EXPECT_EQ(enabled.display_name, "Zelvo desktop Host");
  EXPECT_EQ(enabled.start_type, p::kServiceAutoStart);
  EXPECT_TRUE(running(*wait_for_service(kDesktopHostServiceName, running)));

  ASSERT_TRUE(switch_desktop_host(pid, installed, false, real_clock()));
  EXPECT_TRUE(stopped(status(kDesktopHostServiceName)));
  EXPECT_EQ(config(kDesktopHostServiceName).start_type, p::kServiceDisabled);
  EXPECT_TRUE(running(status(kMachineHostServiceName)));

  // A requester that is not the installed desktop application, or no process at all.
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The test's own pid runs a different image, and 0 is also given. Each is rejected with
  // machine_enrollment_protocol_invalid, and the desktop host stays disabled.
  for (const std::uint32_t other : {self, 0u, 0x7FFFFFF0u})
    EXPECT_EQ(switch_desktop_host(other, installed, true, real_clock()).error().code(),
              code::machine_enrollment_protocol_invalid)
        << other;
  EXPECT_EQ(config(kDesktopHostServiceName).start_type, p::kServiceDisabled);
}

struct Outcome {
  // -1 means the program had not exited within its wait.
  int status = -1;
  std::string output;
};

// The maintenance modes as an installer runs them: the installed executable, elevated.
class MaintenanceMode : public Installation {
 protected:
  Outcome run(const std::string& option) {
    // Runs the installed executable with a single maintenance option, allowing 60 s.
    ChildProcess servis({(dir_ / "ZelvoServis.exe").string(), option},
                        machine_.root() / "servis.out");
    const auto status = servis.wait(std::chrono::seconds(60));
    return {status.value_or(-1), servis.output()};
  }
  void store_registration() {
    machine_store::Registration r;
    // A 32-byte refresh token. The assertion checks that the record file really exists under the
    // data directory before the test relies on removing it.
    r.refresh_token = SecretString(std::string(32, 'r'));
    r.device_name = "Muhasebe-PC";
    r.unattended = true;
    ASSERT_TRUE(machine_store::store_registration(r));
    ASSERT_TRUE(fs::exists(machine_.data_directory() / "registration.dpapi"));
  }
};

TEST_F(MaintenanceMode, RestartStartsEnabledServicesAndRemoveTakesThemAndTheRecord) {
  const auto installed = install(kBuiltServis);
  // Nothing installed: both succeed, and the record goes.
  store_registration();
  // With no services registered, --restart-enabled succeeds and keeps the record, while
  // --remove-services succeeds and deletes it. A second removal with nothing left still succeeds.
  EXPECT_EQ(run("--restart-enabled").status, 0);
  EXPECT_TRUE(fs::exists(machine_.data_directory() / "registration.dpapi"));
  const auto nothing = run("--remove-services");
  EXPECT_EQ(nothing.status, 0) << nothing.output;
  EXPECT_FALSE(fs::exists(machine_.data_directory() / "registration.dpapi"));
  EXPECT_EQ(run("--remove-services").status, 0);

  // An enabled machine-host service (started: the executable finds no registration and stops
  // with an error) and a disabled desktop host (not started).
  create(kMachineHostServiceName, machine_host_binary_path(installed), p::kServiceAutoStart);
  create(kDesktopHostServiceName, desktop_host_binary_path(installed, "S-1-5-21-7-8-9-1001"),
         p::kServiceDisabled);
  const auto restarted = run("--restart-enabled");
  EXPECT_EQ(restarted.status, 0) << restarted.output;
  // The auto-start service counts as started once its exit code is no longer never-started. The
  // disabled desktop host must still report never-started.
  const auto started = wait_for_service(kMachineHostServiceName, [](const p::ServiceStatus& s) {
    return s.win32_exit_code != p::kErrorServiceNeverStarted;
  });
  EXPECT_NE(started->win32_exit_code, p::kErrorServiceNeverStarted);
  EXPECT_EQ(status(kDesktopHostServiceName).win32_exit_code, p::kErrorServiceNeverStarted);

  store_registration();
  const auto removed = run("--remove-services");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(exists(kMachineHostServiceName));
  EXPECT_FALSE(exists(kDesktopHostServiceName));
  EXPECT_FALSE(fs::exists(machine_.data_directory() / "registration.dpapi"));

  // A service registered with the path in other letter case is ours as well.
  std::string upper = machine_host_binary_path(installed);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Removal also owns a service whose path differs only in letter case.
  create(kMachineHostServiceName, upper, p::kServiceAutoStart);
  EXPECT_EQ(run("--remove-services").status, 0);
  EXPECT_FALSE(exists(kMachineHostServiceName));
}

TEST_F(MaintenanceMode, AConflictStopsTheRunBeforeTheNextServiceAndTheRecord) {
  const auto installed = install(kBuiltServis);
  store_registration();
  // The machine host is registered as a shared-process service, so it is a conflict.
  create(kMachineHostServiceName, machine_host_binary_path(installed), p::kServiceAutoStart,
         p::kServiceWin32ShareProcess);
  create(kDesktopHostServiceName, desktop_host_binary_path(installed, "S-1-5-18"));
  for (const char* option : {"--restart-enabled", "--remove-services"}) {
    const auto o = run(option);
    // Both runs exit with status 1 and print the conflict code. Since the machine host comes
    // first, the desktop host and the record are never reached, and the machine host is never
    // started.
    EXPECT_EQ(o.status, 1) << option;
    EXPECT_EQ(o.output, "Error: \"machine_existing_service_conflict\"\n") << option;
  }
  EXPECT_TRUE(exists(kDesktopHostServiceName));
  EXPECT_TRUE(fs::exists(machine_.data_directory() / "registration.dpapi"));
  EXPECT_EQ(status(kMachineHostServiceName).win32_exit_code, p::kErrorServiceNeverStarted);
}

}  // namespace
}  // namespace zelvo::service
