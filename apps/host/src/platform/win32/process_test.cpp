// Processes, tokens and captured runs over the real Windows calls: a process started under a
// token, waited for with a bound, its exit code and image path; arguments and environments that
// arrive whole; and no handle left open on the failure paths.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose declarations it needs.
#include <shellapi.h>

#include "platform/impersonation.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "platform/process_control.hpp"
#include "platform/process_query.hpp"
#include "platform/process_runner.hpp"
#include "platform/thread.hpp"
#include "platform/token.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/process_start.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {
namespace {

std::filesystem::path peer_program() {
  return running_executable_path().value_or("").parent_path() / "zelvo_win32_test_peer.exe";
}

std::string quoted_peer() {
  return win32::quote_argument(peer_program().string());
}

Token own_primary_token() {
  const auto own = open_process_token(kTokenDuplicate | kTokenQuery);
  EXPECT_TRUE(own);
  auto copy = duplicate_primary_token(*own);
  EXPECT_TRUE(copy);
  return std::move(*copy);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

TEST(Win32Process, StartedWaitedItsExitCodeAndImage) {
  const Token token = own_primary_token();
  auto exiting = create_process_as_user(token, peer_program(), quoted_peer() + " exit 7", "");
  ASSERT_TRUE(exiting);
  ASSERT_TRUE(wait_for_process(*exiting, std::chrono::seconds(20), real_clock()));
  EXPECT_TRUE(process_has_exited(*exiting));
  EXPECT_EQ(process_exit_code(*exiting), 7u);

  auto running = create_process_as_user(token, peer_program(), quoted_peer() + " sleep", "");
  ASSERT_TRUE(running);
  EXPECT_FALSE(process_has_exited(*running));
  EXPECT_EQ(process_exit_code(*running), kStillActive);
  // The bound is kept on the given clock: a test clock's time runs out without real waiting.
  TestClock clock;
  EXPECT_FALSE(wait_for_process(*running, std::chrono::milliseconds(50), clock));

  const auto query = open_process(running->process_id(), kProcessQueryLimitedInformation);
  ASSERT_TRUE(query);
  const auto image = query_full_process_image_name(*query);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->is_absolute()) << image->string();
  EXPECT_TRUE(same_file(*image, peer_program())) << image->string();
  const auto token_of_child = open_process_token(*query, kTokenQuery);
  ASSERT_TRUE(token_of_child);
  const auto own = open_process_token(kTokenQuery);
  ASSERT_TRUE(own);
  EXPECT_EQ(token_user_sid(*token_of_child), token_user_sid(*own));

  EXPECT_TRUE(terminate_process(*running, 3));
  ASSERT_TRUE(wait_for_process(*running, std::chrono::seconds(20), real_clock()));
  EXPECT_EQ(process_exit_code(*running), 3u);
  EXPECT_TRUE(terminate_process(*running, 4));  // already ended: no failure, no new code
  EXPECT_EQ(process_exit_code(*running), 3u);
  // The handle still names the ended process, whatever now has its id: it answers nothing.
  EXPECT_EQ(query_full_process_image_name(*query), std::nullopt);
  EXPECT_EQ(open_process_token(*query, kTokenQuery), std::nullopt);

  EXPECT_EQ(open_process(0, kProcessQueryLimitedInformation), std::nullopt);
  ProcessHandle none;
  EXPECT_TRUE(process_has_exited(none));
  EXPECT_EQ(process_exit_code(none), std::nullopt);
  EXPECT_EQ(current_process_id(), ::GetCurrentProcessId());
}

TEST(Win32Process, AnEnvironmentBlockArrivesWhole) {
  const Token token = own_primary_token();
  const auto block = create_environment_block(token);
  ASSERT_TRUE(block);
  // The user's and the system's variables, not this process's own.
  ::SetEnvironmentVariableW(L"ZELVO_TEST_OWN_ONLY", L"1");
  bool has_system_root = false;
  for (const auto& entry : *block) {
    EXPECT_FALSE(entry.starts_with("ZELVO_TEST_OWN_ONLY=")) << entry;
    has_system_root = has_system_root || entry.starts_with("SystemRoot=");
  }
  EXPECT_TRUE(has_system_root);

  EnvironmentBlock environment = *block;
  environment.push_back("ZELVO_TEST_VALUE=žlutá želva ✓");
  auto child = create_process_as_user(token, peer_program(),
                                      quoted_peer() + " env ZELVO_TEST_VALUE \"žlutá želva ✓\"", "",
                                      environment);
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_for_process(*child, std::chrono::seconds(20), real_clock()));
  EXPECT_EQ(process_exit_code(*child), 0u);
}

TEST(Win32Process, QuotedArgumentsComeBackWhole) {
  const std::vector<std::string> arguments = {
      "plain",      "two words", "",       "quote\"inside",
      "trailing\\", "tail \\\\", "\\\\\"", "C:\\Program Files\\Zelvo\\",
      "ünïcødé ✓",  "tab\there"};
  std::string line = "program.exe";
  for (const auto& a : arguments) line += " " + win32::quote_argument(a);
  // The system's own splitting and the portable one agree on every argument.
  int count = 0;
  const auto wide = win32::to_wide(line);
  ASSERT_TRUE(wide);
  LPWSTR* argv = ::CommandLineToArgvW(wide->c_str(), &count);
  ASSERT_NE(argv, nullptr);
  const win32::UniqueLocal owned(reinterpret_cast<HLOCAL>(argv));
  ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
  const auto portable = split_command_line(line);
  ASSERT_EQ(portable.size(), arguments.size() + 1);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(win32::to_utf8(argv[i + 1]).value_or("?"), arguments[i]);
    EXPECT_EQ(portable[i + 1], arguments[i]);
  }

  // And through a real child's standard output.
  const CapturedRunLimits limits{std::chrono::seconds(30), std::chrono::milliseconds(1), 65536, 1};
  std::vector<std::string> printed = {"print"};
  printed.insert(printed.end(), arguments.begin(), arguments.end());
  const std::pair<std::string, std::string> none[] = {{"ZELVO_TEST_UNUSED", "x"}};
  const auto run = run_captured(peer_program(), printed, none, limits, real_clock());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0u);
  EXPECT_FALSE(run->timed_out);
  std::string expected;
  for (const auto& a : arguments) expected += a + "\n";
  EXPECT_EQ(run->output, expected);
}

TEST(Win32Process, CapturedRunsGetTheirVariablesAndLimits) {
  const CapturedRunLimits limits{std::chrono::seconds(30), std::chrono::milliseconds(1), 1000, 9};
  ::SetEnvironmentVariableW(L"ZELVO_TEST_REPLACED", L"old");
  const std::pair<std::string, std::string> variables[] = {{"zelvo_test_replaced", "new ✓"}};
  const std::string env_check[] = {"env", "ZELVO_TEST_REPLACED", "new ✓"};
  auto run = run_captured(peer_program(), env_check, variables, limits, real_clock());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0u);

  const std::string flood[] = {"flood", "300000"};
  run = run_captured(peer_program(), flood, {}, limits, real_clock());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0u);
  EXPECT_TRUE(run->output_exceeded);
  EXPECT_EQ(run->output, std::string(1000, 'f'));

  // The time limit runs on the given clock.
  TestClock clock;
  const std::string sleep[] = {"sleep"};
  run = run_captured(peer_program(), sleep, {}, limits, clock);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, 9u);

  EXPECT_FALSE(run_captured(peer_program().parent_path() / "no-such-program.exe", sleep, {}, limits,
                            real_clock()));
  EXPECT_TRUE(system_directory().has_value());
}

TEST(Win32Process, TokensAndTheRunningProcess) {
  const auto own = open_process_token(kTokenQuery | kTokenAdjustPrivileges | kTokenDuplicate);
  ASSERT_TRUE(own);
  const auto sid = token_user_sid(*own);
  ASSERT_TRUE(sid);
  EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
  EXPECT_TRUE(token_session_id(*own).has_value());
  EXPECT_TRUE(lookup_privilege_value(kSeTcbPrivilege).has_value());
  EXPECT_EQ(lookup_privilege_value("SeNoSuchPrivilege"), std::nullopt);

  // A token opened without TOKEN_ADJUST_PRIVILEGES cannot change privileges; one with it either
  // enables the privilege or says the token does not hold it.
  const auto tcb = lookup_privilege_value(kSeTcbPrivilege);
  auto query_only = open_process_token(kTokenQuery);
  ASSERT_TRUE(query_only);
  EXPECT_EQ(enable_privilege(*query_only, *tcb), AdjustPrivilegeResult::failed);
  auto adjustable = open_process_token(kTokenQuery | kTokenAdjustPrivileges);
  ASSERT_TRUE(adjustable);
  EXPECT_NE(enable_privilege(*adjustable, *tcb), AdjustPrivilegeResult::failed);

  // Impersonating a token of this process's own user, then reverting.
  EXPECT_FALSE(current_thread_identity().impersonating);
  ASSERT_TRUE(impersonate_logged_on_user(*own));
  const ThreadIdentity identity = current_thread_identity();
  ASSERT_TRUE(revert_to_self());
  EXPECT_TRUE(identity.impersonating);
  EXPECT_EQ(identity.user_sid, *sid);
  EXPECT_FALSE(current_thread_identity().impersonating);
  EXPECT_EQ(current_thread_identity().user_sid, *sid);

  const auto args = process_command_line();
  ASSERT_FALSE(args.empty());
  const auto exe = running_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(same_file(*exe, std::filesystem::path(args[0]).replace_extension(".exe")) ||
              same_file(*exe, args[0]))
      << args[0];
  // The whole name, not cut as the Linux kernel cuts it.
  set_current_thread_name("zelvo-test-thread-with-a-long-name ✓");
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description != nullptr) {
    PWSTR name = nullptr;
    ASSERT_TRUE(SUCCEEDED(get_description(::GetCurrentThread(), &name)));
    const win32::UniqueLocal memory(name);
    EXPECT_EQ(win32::to_utf8(name).value_or(""), "zelvo-test-thread-with-a-long-name ✓");
  }
}

// A mark that moves when this process holds more handles: the system's handle count where it
// keeps one. Wine keeps none (it reports 0) but gives each new handle the lowest free slot, so
// there the last of a run of fresh handles lands one slot further for each handle held.
std::uintptr_t handle_mark() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0) return count;
  std::vector<win32::UniqueHandle> probes;
  for (int i = 0; i < 256; ++i) probes.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return reinterpret_cast<std::uintptr_t>(probes.back().get());
}

TEST(Win32Process, FailedCallsLeaveNoHandleBehind) {
  const Token token = own_primary_token();
  const SecurityDescriptor descriptor = *parse_sddl("D:P(A;;GA;;;WD)");
  const std::string name =
      std::string(kPipePrefix) + "zelvo-test-handles-" + std::to_string(::GetCurrentProcessId());
  auto held = create_named_pipe(name, descriptor, 64, 64);
  ASSERT_TRUE(held);
  auto busy = open_named_pipe(name, 64);
  ASSERT_TRUE(busy);
  const auto failures = [&] {
    EXPECT_FALSE(create_named_pipe(name, descriptor, 64, 64));  // taken
    EXPECT_FALSE(open_named_pipe(name, 64));                    // busy
    EXPECT_FALSE(create_process_as_user(token, peer_program().parent_path() / "missing.exe",
                                        "missing.exe", ""));
    EXPECT_FALSE(open_process(0, kProcessQueryLimitedInformation));
    const std::string args[] = {"x"};
    TestClock clock;
    EXPECT_FALSE(run_captured(
        peer_program().parent_path() / "missing.exe", args, {},
        CapturedRunLimits{std::chrono::seconds(1), std::chrono::milliseconds(1), 10, 1}, clock));
  };
  failures();  // whatever is opened once and kept (modules, heaps) is opened now
  const auto before = handle_mark();
  for (int i = 0; i < 20; ++i) failures();
  EXPECT_EQ(handle_mark(), before);
}

}  // namespace
}  // namespace zelvo::platform
