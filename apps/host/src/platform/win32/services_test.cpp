// The service control manager, console session and SendSAS calls against the system's own
// facilities: a service entry created, configured, started through the real dispatcher, stopped
// and deleted; the console session and its user; sas.dll from the system directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/secure_attention.hpp"
#include "platform/service_manager.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {
namespace {

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The error of a call, or ERROR_SUCCESS when it succeeded.
template <class T>
std::uint32_t error_of(const std::expected<T, std::uint32_t>& result) {
  // Success maps to kErrorSuccess, so one EXPECT_EQ can check either outcome against an expected
  // code.
  return result ? kErrorSuccess : result.error();
}

// The probe service program beside this test program.
std::string probe_path() {
  std::wstring path(32768, L'\0');
  // 32768 characters hold the longest Windows path; the resize drops the unused tail, and a failed
  // call returns 0, leaving an empty path.
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  // Keeps the directory with its final separator: for C:\t\test.exe the last separator is at 4 and
  // substr(0, 5) is C:\t\. With no separator, npos + 1 wraps to 0 and only the probe's file name
  // remains.
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"zelvo_win32_service_probe.exe";
  return win32::to_utf8(path).value();
}

std::string temp_file(const std::string& stem) {
  std::wstring dir(MAX_PATH + 1, L'\0');
  dir.resize(::GetTempPathW(static_cast<DWORD>(dir.size()), dir.data()));
  // The process id keeps record files of concurrent test processes apart; GetTempPathW returns the
  // length without the terminator, which the resize uses.
  return win32::to_utf8(dir).value() + stem + "-" + std::to_string(::GetCurrentProcessId());
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which the content checks then treat as
  // a missing record.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A service entry of this test, deleted (after a stop) when the fixture ends.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = open_sc_manager(kScManagerAllAccess);
    // Only an access refusal skips; any other failure to open the manager fails the test.
    if (!manager && manager.error() == kErrorAccessDenied)
      GTEST_SKIP() << "creating services needs an elevated process";
    ASSERT_TRUE(manager) << manager.error();
    manager_ = *manager;
    // The process id in the name keeps entries of parallel runs from colliding and from matching
    // the fixed names used by other tests.
    name_ = "ZelvoW32Probe" + std::to_string(::GetCurrentProcessId());
    record_ = temp_file("zelvo-probe-record");
    ::DeleteFileW(win32::to_wide(record_)->c_str());
  }
  void TearDown() override {
    // A skipped SetUp leaves the manager handle invalid, so there is nothing to clean up.
    if (!manager_.valid()) return;
    // Opening fails when the test already deleted the entry; the stop result is ignored because
    // the service may never have run.
    if (auto service = open_service(manager_, name_, kServiceAllAccess)) {
      (void)control_service(*service, kServiceControlStop);
      // Waiting for the stop before deleting keeps the entry from lingering as marked for delete
      // while its process still runs.
      wait_for_state(*service, kServiceStopped);
      (void)delete_service(*service);
    }
    ::DeleteFileW(win32::to_wide(record_)->c_str());
  }

  ServiceResult<ServiceHandle> create(const std::string& mode,
                                      const std::string& display = std::string()) {
    ServiceCreation creation;
    creation.name = name_;
    creation.display_name = display;
    // Both paths are quoted so spaces in the test directory or temp path survive the command line;
    // an empty display name reaches the manager as null.
    creation.binary_path_name = "\"" + probe_path() + "\" " + mode + " \"" + record_ + "\"";
    return create_service(manager_, creation, kServiceAllAccess);
  }

  // Polls the status (every 50 ms, for at most 30 s) until the service is in `state`.
  static std::optional<ServiceStatus> wait_for_state(const ServiceHandle& service,
                                                     std::uint32_t state) {
    // 600 polls of 50 ms give the 30 s limit; a failed status query ends the wait at once with no
    // value.
    for (int i = 0; i < 600; ++i) {
      const auto status = query_service_status(service);
      if (!status) return std::nullopt;
      if (status->current_state == state) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  ServiceManagerHandle manager_;
  std::string name_;
  std::string record_;
};

TEST_F(ServiceManagerTest, EntryIsCreatedConfiguredListedAndDeleted) {
  // A display name outside ASCII and outside the basic plane travels through UTF-16 both ways.
  const std::string display =
      "Zelvo \xC5\xBD"
      "elva \xE2\x9C\x93 \xF0\x9F\x90\xA2 " +
      name_;
  auto service = create("run", display);
  ASSERT_TRUE(service) << service.error();
  // A second entry of the same name is refused by the manager.
  EXPECT_EQ(error_of(create("run")), kErrorServiceExists);

  std::uint32_t needed = 0;
  // A zero-size buffer makes the manager report the size it needs, which the next call uses
  // unchanged.
  const auto probe = query_service_config(*service, 0, needed);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), kErrorInsufficientBuffer);
  EXPECT_GE(needed, kQueryServiceConfigFixedBytes);
  std::uint32_t again = 0;
  const auto config = query_service_config(*service, needed, again);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(config->start_type, kServiceDemandStart);
  EXPECT_EQ(config->display_name, display);
  EXPECT_EQ(config->binary_path_name, "\"" + probe_path() + "\" run \"" + record_ + "\"");
  // With no account given, create_service passes null and the manager runs the service as
  // LocalSystem.
  EXPECT_EQ(config->service_start_name, kLocalSystemAccount);
  EXPECT_TRUE(config->dependencies.empty());

  ASSERT_TRUE(change_service_start_type(*service, kServiceDisabled));
  EXPECT_EQ(error_of(change_service_start_type(*service, kServiceBootStart)),
            kErrorInvalidParameter);
  std::uint32_t unused = 0;
  // 4096 bytes holds this entry's configuration, so no size probe is needed.
  const auto changed = query_service_config(*service, 4096, unused);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->start_type, kServiceDisabled);

  const auto status = query_service_status(*service);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, kServiceStopped);
  // Stopping a service that is already stopped fails rather than succeeding silently.
  EXPECT_EQ(error_of(control_service(*service, kServiceControlStop)), kErrorServiceNotActive);

  const auto listed = enum_services(manager_);
  ASSERT_TRUE(listed) << listed.error();
  bool found = false;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    found = found || ((*listed)[i].service_name == name_ && (*listed)[i].display_name == display);
    if (i > 0) {
      // _stricmp compares ASCII letters without case, as the sort in enum_services does, so
      // adjacent names must never compare greater.
      EXPECT_LE(_stricmp((*listed)[i - 1].service_name.c_str(), (*listed)[i].service_name.c_str()),
                0);
    }
  }
  EXPECT_TRUE(found);

  // Copies share one system handle: deleting through a copy works after the original has gone,
  // and the entry goes once the last handle to it is closed.
  {
    // The copy shares the system handle, so dropping the original's share does not close it.
    const ServiceHandle copy = *service;
    service = std::unexpected(kErrorSuccess);
    ASSERT_TRUE(delete_service(copy));
  }
  const auto reopened = open_service(manager_, name_, kServiceQueryStatus);
  ASSERT_FALSE(reopened);
  // Either answer is accepted because the manager may still keep the entry marked for delete
  // briefly after the last handle closes.
  EXPECT_TRUE(reopened.error() == kErrorServiceDoesNotExist ||
              reopened.error() == kErrorServiceMarkedForDelete)
      << reopened.error();
}

TEST_F(ServiceManagerTest, FailureActions_NeedsQueryServiceConfig2_NotInWine) {
  const auto service = create("run");
  ASSERT_TRUE(service) << service.error();
  // Reset period of one day (86400 s), a restart after 5000 ms, then no action.
  const FailureActions actions{86400, {{kScActionRestart, 5000}, {kScActionNone, 0}}};
  ASSERT_TRUE(set_service_failure_actions(*service, actions));
  // Type 7 lies above kScActionRunCommand, so the range check refuses it before the manager is
  // called.
  EXPECT_EQ(error_of(set_service_failure_actions(*service, {0, {{7, 0}}})), kErrorInvalidParameter);
  const auto set = query_service_failure_actions(*service);
  if (!set && set.error() == ERROR_INVALID_LEVEL && under_wine())
    GTEST_SKIP() << "Wine's QueryServiceConfig2W does not answer SERVICE_CONFIG_FAILURE_ACTIONS";
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, actions);
  // An empty list clears the actions.
  ASSERT_TRUE(set_service_failure_actions(*service, {0, {}}));
  const auto cleared = query_service_failure_actions(*service);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->actions.empty());
}

TEST_F(ServiceManagerTest, RefusesBadNamesAndHandles) {
  // Empty names, path separators, a leading dot and a 257-character name are all refused by the
  // name check before any conversion.
  for (const std::string& name :
       std::vector<std::string>{"", "a/b", "a\\b", ".hidden", std::string(257, 'x')})
    EXPECT_EQ(error_of(open_service(manager_, name, kServiceQueryStatus)), kErrorInvalidName)
        << name;
  EXPECT_EQ(error_of(open_service(manager_, "\xFF", kServiceQueryStatus)),
            kErrorNoUnicodeTranslation);
  EXPECT_EQ(error_of(open_service(manager_, "ZelvoNoSuchService", kServiceQueryStatus)),
            kErrorServiceDoesNotExist);
  EXPECT_EQ(error_of(open_service(ServiceManagerHandle(), name_, kServiceQueryStatus)),
            kErrorInvalidHandle);
  // A handle made without a system handle behind it is no handle.
  EXPECT_EQ(error_of(query_service_status(ServiceHandle(name_, kServiceAllAccess))),
            kErrorInvalidHandle);
  ServiceCreation creation;
  creation.name = name_;
  creation.binary_path_name = "x.exe";
  creation.start_type = kServiceSystemStart;
  EXPECT_EQ(error_of(create_service(manager_, creation, kServiceAllAccess)),
            kErrorInvalidParameter);
}

TEST_F(ServiceManagerTest, ServiceRunsThroughTheDispatcherAndStops) {
  const auto service = create("run");
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(start_service(*service));
  const auto running = wait_for_state(*service, kServiceRunning);
  ASSERT_TRUE(running);
  // query_service_status reads SERVICE_STATUS_PROCESS, so a running service reports its process
  // id.
  EXPECT_NE(running->process_id, 0u);
  EXPECT_EQ(running->controls_accepted, kServiceAcceptStop);
  EXPECT_EQ(error_of(start_service(*service)), kErrorServiceAlreadyRunning);

  // Interrogation answers through ControlService, whose status carries no process id.
  const auto interrogated = control_service(*service, kServiceControlInterrogate);
  ASSERT_TRUE(interrogated) << interrogated.error();
  EXPECT_EQ(interrogated->current_state, kServiceRunning);
  ASSERT_TRUE(control_service(*service, kServiceControlStop));
  const auto stopped = wait_for_state(*service, kServiceStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, kErrorSuccess);
  EXPECT_NE(read_file(record_).find("main\n"), std::string::npos);
  // Control code 1 is the stop request sent above, as recorded by the probe's handler.
  EXPECT_NE(read_file(record_).find("control 1\n"), std::string::npos);
  EXPECT_NE(read_file(record_).find("stopped\n"), std::string::npos);
}

// A service main that returns without a report leaves no running service behind: it is recorded
// stopped as a process that ended without a report.
TEST_F(ServiceManagerTest, ServiceMainReturningSilentlyIsRecordedAborted) {
  // In this mode the probe's service main returns without reporting SERVICE_STOPPED, so
  // main_trampoline ends the process with ERROR_PROCESS_ABORTED.
  const auto service = create("silent");
  ASSERT_TRUE(service) << service.error();
  // Wine's manager fails the start itself once the service stops before it has run.
  const auto started = start_service(*service);
  const bool wine_refused =
      !started && started.error() == kErrorServiceRequestTimeout && under_wine();
  ASSERT_TRUE(started || wine_refused) << started.error();
  const auto stopped = wait_for_state(*service, kServiceStopped);
  ASSERT_TRUE(stopped);
  if (!wine_refused) {
    EXPECT_EQ(stopped->win32_exit_code, kErrorProcessAborted);
  }
  // Only the main line appears: no control and no stop report came before the process ended.
  EXPECT_EQ(read_file(record_), "main\n");
}

TEST(ServiceDispatcher, RefusesAProcessTheManagerDidNotStart) {
  // Only inside a running dispatcher.
  const ServiceControlHandler handler = [](std::uint32_t, void*) -> std::uint32_t { return 0; };
  // This process was not started by the manager, so no dispatcher is running and registration is
  // refused.
  EXPECT_EQ(error_of(register_service_ctrl_handler("ZelvoProbe", handler, nullptr)),
            kErrorServiceNotInExe);
  EXPECT_EQ(error_of(set_service_status(ServiceStatusHandle(), ServiceStatus{})),
            kErrorInvalidHandle);
  // The dispatcher call fails to connect, and finish clears the dispatcher state so a later call
  // could start again.
  EXPECT_EQ(start_service_ctrl_dispatcher("ZelvoProbe", [] {}),
            kErrorFailedServiceControllerConnect);
}

TEST(Console, ActiveSessionAndItsInformation) {
  const std::uint32_t session = active_console_session_id();
  ASSERT_NE(session, kNoConsoleSession);
  // A session id expected not to exist must yield no information.
  EXPECT_FALSE(query_session_info_ex(0xFFFFFFF0u));
}

TEST(Console, LockState_NeedsWtsSessionInfoEx_NotInWine) {
  const std::uint32_t session = active_console_session_id();
  const auto info = query_session_info_ex(session);
  if (!info && under_wine()) GTEST_SKIP() << "Wine does not answer WTSSessionInfoEx";
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bytes, kSessionInfoExBytes);
  EXPECT_EQ(info->level, 1u);
  EXPECT_EQ(info->session_id, session);
  EXPECT_TRUE(info->session_flags == kSessionFlagLocked ||
              info->session_flags == kSessionFlagUnlocked);
}

TEST(Console, UserToken_NeedsRealSessions_NotInWine) {
  if (under_wine()) GTEST_SKIP() << "Wine's WTSQueryUserToken answers any session with a token";
  // Outside LocalSystem the privilege is missing; a session that does not exist has no token.
  const auto token = query_user_token(0xFFFFFFF0u);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error() == kErrorPrivilegeNotHeld || token.error() == kErrorFileNotFound)
      << token.error();
}

TEST(SecureAttention, LibraryComesOnlyFromTheSystemDirectory) {
  for (const std::string_view name : {"", ".", "..", "C:\\Windows\\System32\\sas.dll",
                                      "..\\sas.dll", "System32/sas.dll", "c:sas.dll"})
    EXPECT_FALSE(load_system_library(name)) << name;
  EXPECT_FALSE(load_system_library("zelvo-no-such-library.dll"));
  const auto kernel = load_system_library("kernel32.dll");
  ASSERT_TRUE(kernel);
  // kernel32.dll loads but does not export SendSAS.
  EXPECT_FALSE(find_send_sas(*kernel));
}

TEST(SecureAttention, SendSasIsFoundInSasDll) {
  auto library = load_system_library(kSasLibraryName);
  ASSERT_TRUE(library);
  EXPECT_TRUE(find_send_sas(*library));
  // Moving the handle keeps the library loaded until the last owner goes.
  LibraryHandle moved = std::move(*library);
  // The moved-from handle becomes invalid while the moved-to one keeps the library loaded.
  EXPECT_FALSE(library->valid());
  EXPECT_TRUE(moved.valid());
  EXPECT_TRUE(find_send_sas(moved));
}

TEST(SecureAttention, SendSasCall_NotInWine) {
  if (under_wine())
    GTEST_SKIP() << "Wine's sas.dll exports SendSAS unimplemented: calling it aborts";
  const auto library = load_system_library(kSasLibraryName);
  ASSERT_TRUE(library);
  const auto send_sas = find_send_sas(*library);
  ASSERT_TRUE(send_sas);
  // Outside a service running as LocalSystem the call has no effect; it must return.
  (*send_sas)(false);
}

}  // namespace
}  // namespace zelvo::platform
