// The simulated machine's service control manager, through the platform calls, with real service
// processes started by a real manager.
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "machine_store/test_machine.hpp"
#include "platform/posix/service_control_manager.hpp"
#include "platform/test_service_manager.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using machine_store::testing::read_all;
using machine_store::testing::TestMachine;
using testing::TestServiceManager;
using testing::wait_for_service;

// Path of the built test service; create() copies it into each machine root, and the orphan test
// runs it from here directly.
const std::string kTestService = ZELVO_BINARY_DIR "/apps/host/zelvo_test_service";

// Fixture for tests that need a live manager. machine_ is declared before scm_, so the machine
// exists before the manager starts and outlives it on teardown.
class ServiceManager : public ::testing::Test {
 protected:
  // With test_clock the manager is launched with --test-clock, which lets ServiceManagerClock
  // tests drive restart delays through advance_service_manager_clock.
  explicit ServiceManager(bool test_clock = false) : scm_(test_clock) {}
  void SetUp() override {
    // GTEST_SKIP inside SetUp also skips the test body, so every fixture test needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as LocalSystem";
    ASSERT_TRUE(scm_.ready());
    // One all-access manager handle is shared by the fixture's create() and the tests;
    // wait_for_service opens its own connect handle on each poll.
    auto manager = open_sc_manager(kScManagerAllAccess);
    ASSERT_TRUE(manager);
    manager_ = *manager;
  }

  // Creates a service running the test service in `mode` (space in the path included).
  ServiceHandle create(const std::string& name, const std::string& mode,
                       std::uint32_t start_type = kServiceDemandStart) {
    // The folder name holds a space, so the binary path must be quoted for the manager to split it
    // correctly.
    const fs::path dir = machine_.root() / "Program Files" / "Test Service";
    fs::create_directories(dir);
    // Services in one test share this binary; with default options copy_file fails on an existing
    // target, so it is copied only once.
    if (!fs::exists(dir / "service")) fs::copy_file(kTestService, dir / "service");
    ServiceCreation creation;
    creation.name = name;
    creation.start_type = start_type;
    // Gives a command line such as "<root>/Program Files/Test Service/service" run
    // "<root>/ZelvoTestRun.txt": the quoted binary, then the mode, then the quoted record path.
    creation.binary_path_name = "\"" + (dir / "service").string() + "\" " + mode + " \"" +
                                record_file(name).string() + "\"";
    auto service = create_service(manager_, creation, kServiceAllAccess);
    EXPECT_TRUE(service) << service.error();
    // On failure the EXPECT records the error and a default handle is returned, so the calling
    // test fails instead of dereferencing an empty result.
    return service ? *service : ServiceHandle();
  }
  // The test service is given this path and writes lines such as "control 1" and "stopped" to it;
  // record() reads them back.
  fs::path record_file(const std::string& name) const { return machine_.root() / (name + ".txt"); }
  std::string record(const std::string& name) const { return read_all(record_file(name)); }

  // Predicates passed to wait_for_service.
  static bool running(const ServiceStatus& s) { return s.current_state == kServiceRunning; }
  static bool stopped(const ServiceStatus& s) { return s.current_state == kServiceStopped; }

  TestMachine machine_;
  TestServiceManager scm_;
  ServiceManagerHandle manager_;
};

class ServiceManagerClock : public ServiceManager {
 protected:
  ServiceManagerClock() : ServiceManager(true) {}
};

// Only a TestMachine exists here and no manager is started, so the test needs no root: opening the
// manager fails, and this process is not a service process.
TEST(ServiceManagerAbsent, NothingAnswersAndTheDispatcherRefuses) {
  const TestMachine machine;
  EXPECT_EQ(open_sc_manager(kScManagerConnect).error(), kRpcServerUnavailable);
  // This process was not started by a service manager.
  EXPECT_EQ(start_service_ctrl_dispatcher("ZelvoHost", [] {}),
            kErrorFailedServiceControllerConnect);
  EXPECT_EQ(register_service_ctrl_handler(
                "ZelvoHost", [](std::uint32_t, void*) { return 0u; }, nullptr)
                .error(),
            kErrorServiceNotInExe);
}

// A forked child starts an attached manager and one running service, then leaves with _exit. No
// destructors run, so scm.stop() is never called, and the manager must notice on its own that its
// parent has gone.
TEST(ServiceManagerAttached, EndsWithItsParentAndTakesItsServicesDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as LocalSystem";
  const TestMachine machine;
  const fs::path record = machine.root() / "record.txt";
  const pid_t parent = ::fork();
  if (parent == 0) {
    // Starts a manager and a service, then ends without a word to either.
    TestServiceManager scm;
    auto manager = open_sc_manager(kScManagerAllAccess);
    ServiceCreation creation;
    creation.name = "ZelvoTestOrphan";
    // Unquoted path: the service folder here contains no space.
    creation.binary_path_name = kTestService + " run " + record.string();
    // Any exit status other than 0 makes the parent's WEXITSTATUS check fail.
    if (!scm.ready() || !manager) ::_exit(1);
    auto service = create_service(*manager, creation, kServiceAllAccess);
    if (!service || !start_service(*service) ||
        !wait_for_service("ZelvoTestOrphan", [](const ServiceStatus& s) {
          return s.current_state == kServiceRunning;
        }))
      ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  // Reaps the child; its manager is not its own child and goes on without it.
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Polls every 5 ms, for at most 20 s, until no manager answers connect requests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_sc_manager(kScManagerConnect) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_sc_manager(kScManagerConnect).error(), kRpcServerUnavailable);
  // The service saw the stop control and reported stopped before the manager ended.
  EXPECT_NE(read_all(record).find("control 1\nstopped\n"), std::string::npos);
}

// Uses a Windows-style binary path that is never started; only the stored configuration and status
// are checked.
TEST_F(ServiceManager, ConfigurationIsKeptAndQueriedAsTheSystemWould) {
  ServiceCreation creation;
  creation.name = "ZelvoMachineHost";
  creation.display_name = "Zelvo machine Host";
  creation.start_type = kServiceAutoStart;
  creation.binary_path_name = R"("C:\Program Files\Zelvo\ZelvoServis.exe" --machine-host "x")";
  auto service = create_service(manager_, creation, kServiceAllAccess);
  ASSERT_TRUE(service);
  // A second create with the same name fails.
  EXPECT_EQ(create_service(manager_, creation, kServiceAllAccess).error(), kErrorServiceExists);
  creation.name = "zelvomachinehost";  // names compare ignoring case
  EXPECT_EQ(create_service(manager_, creation, kServiceAllAccess).error(), kErrorServiceExists);

  // Lookup ignores case, but name() returns the spelling given at creation.
  const auto opened = open_service(manager_, "ZELVOMACHINEHOST", kServiceQueryConfig);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name(), "ZelvoMachineHost");
  // The size probe: the fixed part and five UTF-16 strings with their terminators.
  std::uint32_t needed = 0;
  // A zero-size buffer fails and sets needed to the full size.
  EXPECT_EQ(query_service_config(*opened, 0, needed).error(), kErrorInsufficientBuffer);
  // All strings are ASCII, so size() equals UTF-16 units. Binary path 59+1, two empty strings 1+1,
  // LocalSystem 11+1, display name 18+1: 93 units, so needed is the fixed part plus 186 bytes.
  const std::uint32_t units = creation.binary_path_name.size() + 1 + 1 + 1 +
                              kLocalSystemAccount.size() + 1 + creation.display_name.size() + 1;
  EXPECT_EQ(needed, kQueryServiceConfigFixedBytes + 2 * units);
  // One byte short is still refused.
  EXPECT_EQ(query_service_config(*opened, needed - 1, needed).error(), kErrorInsufficientBuffer);
  const auto config = query_service_config(*opened, needed, needed);
  ASSERT_TRUE(config);
  // service_type was never set, so these values are the creation defaults.
  EXPECT_EQ(config->service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(config->start_type, kServiceAutoStart);
  EXPECT_EQ(config->binary_path_name, creation.binary_path_name);
  EXPECT_EQ(config->service_start_name, "LocalSystem");
  EXPECT_EQ(config->display_name, "Zelvo machine Host");
  // A handle without the right gets nothing.
  EXPECT_EQ(query_service_status(*opened).error(), kErrorAccessDenied);
  EXPECT_EQ(change_service_start_type(*opened, kServiceDisabled).error(), kErrorAccessDenied);

  // Reset period 86400 s, restart after 5000 ms, then 15000 ms, then a default action; the round
  // trip must compare equal, including the empty third entry.
  const FailureActions actions{86400, {{kScActionRestart, 5000}, {kScActionRestart, 15000}, {}}};
  EXPECT_TRUE(set_service_failure_actions(*service, actions));
  EXPECT_EQ(query_service_failure_actions(*service), actions);
  // Boot start is refused with an invalid-parameter error, not stored.
  EXPECT_EQ(change_service_start_type(*service, kServiceBootStart).error(), kErrorInvalidParameter);
  EXPECT_TRUE(change_service_start_type(*service, kServiceDisabled));
  // 4096 bytes is taken to be enough for this configuration; the result is dereferenced unchecked.
  EXPECT_EQ(query_service_config(*service, 4096, needed)->start_type, kServiceDisabled);
  const auto status = query_service_status(*service);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, kServiceStopped);
  // A service never started reports stopped with the never-started exit code.
  EXPECT_EQ(status->win32_exit_code, kErrorServiceNeverStarted);
  EXPECT_EQ(start_service(*service).error(), kErrorServiceDisabled);
  EXPECT_EQ(control_service(*service, kServiceControlStop).error(), kErrorServiceNotActive);

  const auto listed = enum_services(manager_);
  ASSERT_TRUE(listed);
  // Each test has a fresh machine, so only this service is listed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].service_name, "ZelvoMachineHost");

  // Deleting a stopped service removes it at once; the still-open handle then reports that it does
  // not exist.
  EXPECT_TRUE(delete_service(*service));
  EXPECT_EQ(open_service(manager_, "ZelvoMachineHost", kServiceQueryStatus).error(),
            kErrorServiceDoesNotExist);
  EXPECT_EQ(query_service_status(*service).error(), kErrorServiceDoesNotExist);

  // One invalid creation and the error it must give.
  struct Bad {
    const char* name;
    std::uint32_t type;
    std::uint32_t start;
    const char* path;
    std::uint32_t error;
  };
  // A slash in the name, an empty name, an unknown service type, system start, and an empty binary
  // path are each rejected.
  for (const Bad& b :
       {Bad{"a/b", kServiceWin32OwnProcess, kServiceAutoStart, "x", kErrorInvalidName},
        Bad{"", kServiceWin32OwnProcess, kServiceAutoStart, "x", kErrorInvalidName},
        Bad{"S", 0x30, kServiceAutoStart, "x", kErrorInvalidParameter},
        Bad{"S", kServiceWin32OwnProcess, kServiceSystemStart, "x", kErrorInvalidParameter},
        Bad{"S", kServiceWin32OwnProcess, kServiceAutoStart, "", kErrorInvalidParameter}}) {
    // Reset, so fields from the earlier creation do not carry into a case.
    creation = {};
    creation.name = b.name;
    creation.service_type = b.type;
    creation.start_type = b.start;
    creation.binary_path_name = b.path;
    EXPECT_EQ(create_service(manager_, creation, kServiceAllAccess).error(), b.error) << b.name;
  }
}

TEST_F(ServiceManager, StartsStopsAndRecordsTheExitCode) {
  const auto ok = create("ZelvoTestRun", "run");
  const auto failing = create("ZelvoTestFail", "fail_on_stop");
  // Both services run the same steps; only their exit codes differ.
  for (const auto* service : {&ok, &failing}) {
    ASSERT_TRUE(start_service(*service));
    const auto up = wait_for_service(service->name(), running);
    ASSERT_TRUE(up && running(*up));
    EXPECT_NE(up->process_id, 0u);
    // The test service accepts only stop, so only that bit is set.
    EXPECT_EQ(up->controls_accepted, kServiceAcceptStop);
    EXPECT_EQ(start_service(*service).error(), kErrorServiceAlreadyRunning);
    const auto interrogated = control_service(*service, kServiceControlInterrogate);
    ASSERT_TRUE(interrogated);
    EXPECT_EQ(interrogated->current_state, kServiceRunning);
    // Pause is not among the accepted controls and is refused.
    EXPECT_EQ(control_service(*service, kServiceControlPause).error(), kErrorInvalidServiceControl);
    ASSERT_TRUE(control_service(*service, kServiceControlStop));
    const auto down = wait_for_service(service->name(), stopped);
    ASSERT_TRUE(down && stopped(*down));
    EXPECT_EQ(down->process_id, 0u);
    // fail_on_stop exits with 1 after a stop, run with 0; process_id is cleared once stopped.
    EXPECT_EQ(down->win32_exit_code, service == &ok ? 0u : 1u);
    EXPECT_EQ(control_service(*service, kServiceControlStop).error(), kErrorServiceNotActive);
  }
  // Skips the record's first line, then expects interrogate (4), stop (1) and the stopped report,
  // in that order.
  EXPECT_EQ(record("ZelvoTestRun").substr(record("ZelvoTestRun").find('\n') + 1),
            "control 4\ncontrol 1\nstopped\n");

  // Started again at once, while the old process may still be on its way out.
  ASSERT_TRUE(start_service(ok));
  // A restart right after stop must still succeed.
  ASSERT_TRUE(running(*wait_for_service(ok.name(), running)));

  // A binary that is not there cannot be started and leaves the service stopped.
  ServiceCreation missing;
  missing.name = "ZelvoMissing";
  // Quoted path to a file that does not exist in the machine root.
  missing.binary_path_name = "\"" + (machine_.root() / "nothing.exe").string() + "\" --x";
  const auto absent = create_service(manager_, missing, kServiceAllAccess);
  ASSERT_TRUE(absent);
  // Starting fails with file-not-found, and the state stays stopped instead of sticking in a
  // pending state.
  EXPECT_EQ(start_service(*absent).error(), kErrorFileNotFound);
  EXPECT_EQ(query_service_status(*absent)->current_state, kServiceStopped);
}

TEST_F(ServiceManager, RunningServiceMarkedForDeletionGoesWhenItStops) {
  const auto service = create("ZelvoTestDelete", "run");
  ASSERT_TRUE(start_service(service));
  ASSERT_TRUE(running(*wait_for_service(service.name(), running)));
  // Deleting a running service succeeds but only marks it; a second delete or a configuration
  // change is refused while it still runs.
  EXPECT_TRUE(delete_service(service));
  EXPECT_EQ(delete_service(service).error(), kErrorServiceMarkedForDelete);
  EXPECT_EQ(change_service_start_type(service, kServiceDisabled).error(),
            kErrorServiceMarkedForDelete);
  ASSERT_TRUE(control_service(service, kServiceControlStop));
  // Removal happens only once the service has stopped, so this polls for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_service(manager_, service.name(), kServiceQueryStatus) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_service(manager_, service.name(), kServiceQueryStatus).error(),
            kErrorServiceDoesNotExist);
}

TEST_F(ServiceManager, ShuttingDownStopsTheServicesFirst) {
  const auto service = create("ZelvoTestShutdown", "run", kServiceAutoStart);
  ASSERT_TRUE(start_service(service));
  ASSERT_TRUE(running(*wait_for_service(service.name(), running)));
  // stop() sends the shutdown request and returns the manager's exit status, which must be 0.
  EXPECT_EQ(scm_.stop(), 0);
  // The service was stopped before the manager exited.
  EXPECT_NE(record("ZelvoTestShutdown").find("control 1\nstopped\n"), std::string::npos);
  // The record says stopped; without a manager nothing answers.
  EXPECT_NE(read_all(machine_.root() / "system/services/zelvotestshutdown.json")
                .find(R"("currentState":1,)"),
            std::string::npos);
  // The manager has gone, so nothing answers even though its saved state remains.
  EXPECT_EQ(open_sc_manager(kScManagerConnect).error(), kRpcServerUnavailable);

  // The next manager starts automatic services, as at boot.
  TestServiceManager next;
  // scm_ already set its pid to -1, so its destructor does nothing; next is stopped by its own
  // destructor when the test ends.
  ASSERT_TRUE(next.ready());
  // The service was created with automatic start, so the new manager starts it without being
  // asked.
  EXPECT_TRUE(running(*wait_for_service(service.name(), running)));
}

// Runs on the manager's test clock, so restart delays pass only when the test advances the clock.
TEST_F(ServiceManagerClock, ProcessThatEndsUnreportedIsRestartedAfterFiveThenFifteenSeconds) {
  const auto service = create("ZelvoTestCrash", "run");
  ASSERT_TRUE(set_service_failure_actions(
      service, {86400, {{kScActionRestart, 5000}, {kScActionRestart, 15000}, {}}}));
  ASSERT_TRUE(start_service(service));
  // SIGKILL lets the service send no final report, so the manager records a process-aborted exit
  // code.
  const auto kill_running = [&] {
    const auto up = wait_for_service(service.name(), running);
    ASSERT_TRUE(up && running(*up));
    ASSERT_EQ(::kill(static_cast<pid_t>(up->process_id), SIGKILL), 0);
    const auto down = wait_for_service(service.name(), stopped);
    ASSERT_TRUE(down && stopped(*down));
    EXPECT_EQ(down->win32_exit_code, kErrorProcessAborted);
  };
  // Advances to 100 ms before the delay and checks that the service is still stopped, then
  // advances the last 100 ms and expects it to run; for 5000 ms the steps are 4900 ms and 100 ms.
  const auto restarted_after = [&](milliseconds delay) {
    ASSERT_TRUE(posix::advance_service_manager_clock(delay - milliseconds(100)));
    EXPECT_EQ(query_service_status(service)->current_state, kServiceStopped);
    ASSERT_TRUE(posix::advance_service_manager_clock(milliseconds(100)));
    EXPECT_TRUE(running(*wait_for_service(service.name(), running)));
  };
  // First failure restarts after 5 s, the second after 15 s; the third gets the empty action.
  kill_running();
  restarted_after(milliseconds(5000));
  kill_running();
  restarted_after(milliseconds(15000));
  kill_running();
  // The third action is none.
  ASSERT_TRUE(posix::advance_service_manager_clock(seconds(3600)));
  EXPECT_EQ(query_service_status(service)->current_state, kServiceStopped);

  // A day without a failure resets the count: the next failure is the first again.
  ASSERT_TRUE(start_service(service));
  // The day passes while the service runs, so the failure count is reset before the next kill.
  ASSERT_TRUE(posix::advance_service_manager_clock(seconds(86400)));
  kill_running();
  restarted_after(milliseconds(5000));

  // A service main that returns without a word is a failure too.
  const auto silent = create("ZelvoTestSilent", "silent");
  ASSERT_TRUE(set_service_failure_actions(silent, {86400, {{kScActionRestart, 5000}}}));
  ASSERT_TRUE(start_service(silent));
  // Waits for both the stopped state and the aborted code, not just for the stopped state.
  const auto down = wait_for_service(silent.name(), [](const ServiceStatus& s) {
    return s.current_state == kServiceStopped && s.win32_exit_code == kErrorProcessAborted;
  });
  EXPECT_EQ(down->win32_exit_code, kErrorProcessAborted);
}

// A forked child and this process change different settings of one service at the same time;
// neither change may overwrite the other.
TEST_F(ServiceManager, ChangesFromSeveralProcessesAreNotLost) {
  const auto service = create("ZelvoTestShared", "run");
  constexpr int kRounds = 40;
  // One process flips the start type while the other replaces the failure actions.
  const pid_t starter = ::fork();
  // The child opens its own manager and service handles; the results are dereferenced unchecked.
  if (starter == 0) {
    auto manager = open_sc_manager(kScManagerConnect);
    auto s = open_service(*manager, "ZelvoTestShared", kServiceChangeConfig);
    // i runs 0 to 39; the last, odd, round sets disabled, which is checked after the child exits.
    for (int i = 0; i < kRounds; ++i)
      if (!change_service_start_type(*s, i % 2 == 0 ? kServiceAutoStart : kServiceDisabled))
        ::_exit(1);
    ::_exit(0);
  }
  // i runs 0 to 40 inclusive, so the last reset period written is 40, equal to kRounds.
  for (int i = 0; i <= kRounds; ++i)
    ASSERT_TRUE(set_service_failure_actions(
        service,
        {static_cast<std::uint32_t>(i), {{kScActionRestart, static_cast<std::uint32_t>(i)}}}));
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::uint32_t needed = 0;
  // The child's final start type survived the parent's failure-action writes.
  EXPECT_EQ(query_service_config(service, 4096, needed)->start_type, kServiceDisabled);
  const auto actions = query_service_failure_actions(service);
  // The parent's final failure actions survived the child's start-type writes.
  EXPECT_EQ(actions->reset_period_s, static_cast<std::uint32_t>(kRounds));
}

}  // namespace
}  // namespace zelvo::platform
