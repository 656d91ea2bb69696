/*
 * Tests splitting of command lines by the Windows argument rules, then starting, waiting on and
 * ending processes under a duplicated token with a chosen session id. Each process test gets its
 * token from `system_token`, which needs the test process to run as S-1-5-18 so it can enable the
 * TCB privilege before it changes the session. The token tests show that an access mask that is
 * too narrow makes privilege, duplication and user-SID calls fail.
 */
#include "platform/process_control.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "machine_store/test_machine.hpp"
#include "platform/token.hpp"

namespace zelvo::platform {
namespace {

TEST(SplitCommandLine, WindowsArgumentRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // The first argument is quoted only up to the next quote, with backslashes taken literally, so
  // the third case ends it at `\"`. Later arguments halve backslash runs before a quote, and an
  // odd run leaves a literal quote. A doubled quote inside quotes gives one quote, and an unclosed
  // quote runs to the end. Tabs and repeated spaces separate arguments, a trailing space adds
  // none, and an empty line still gives one empty argument.
  const Case cases[] = {
      {R"("C:\Program Files\Zelvo\zelvo-desktop.exe" --service-desktop-worker "\\.\pipe\p" 12 s 1)",
       {R"(C:\Program Files\Zelvo\zelvo-desktop.exe)", "--service-desktop-worker", R"(\\.\pipe\p)",
        "12", "s", "1"}},
      {R"(C:\a\b.exe  x	y )", {R"(C:\a\b.exe)", "x", "y"}},
      {R"("C:\a b\"c d)", {R"(C:\a b\)", "c", "d"}},
      {R"(p a\\b "a\\\"b" a\\\\"b c" "")", {"p", R"(a\\b)", R"(a\"b)", R"(a\\b c)", ""}},
      {R"(p "a""b" a"b"c "x)", {"p", R"(a"b)", "abc", "x"}},
      {R"(p \"a\")", {"p", R"("a")"}},
      {"", {""}},
  };
  // Streaming the line adds the failing input to the failure message.
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

class Processes : public ::testing::Test {
 protected:
  // Enabling the TCB privilege on the process's own token must come before the duplicate's session
  // id is changed. The duplicate gets its own session while the test process keeps its session.
  Token system_token(std::uint32_t session) {
    auto own = open_process_token(kTokenDuplicate | kTokenQuery | kTokenAdjustPrivileges);
    EXPECT_TRUE(own);
    EXPECT_EQ(token_user_sid(*own), "S-1-5-18");
    const auto tcb = lookup_privilege_value(kSeTcbPrivilege);
    EXPECT_TRUE(tcb);
    EXPECT_EQ(enable_privilege(*own, *tcb), AdjustPrivilegeResult::enabled);
    auto copy = duplicate_primary_token(*own);
    EXPECT_TRUE(copy);
    EXPECT_TRUE(set_token_session_id(*copy, session));
    EXPECT_EQ(token_session_id(*copy), session);
    return std::move(*copy);
  }
  // Gives each test a folder to write output into and to look up missing files in.
  machine_store::testing::TestMachine root_;
};

TEST_F(Processes, StartWaitExitCodeAndSession) {
  const auto token = system_token(5);
  const auto out = root_.root() / "out.txt";
  // The shell writes its ZELVO_SESSION_ID into out.txt and exits with 7. Reading back "5" shows
  // that the session set through system_token(5) reaches the child's environment.
  auto p = create_process_as_user(
      token, "/bin/sh", "sh -c \"echo $ZELVO_SESSION_ID > '" + out.string() + "'; exit 7\"",
      "winsta0\\default");
  ASSERT_TRUE(p);
  EXPECT_TRUE(wait_for_process(*p, std::chrono::seconds(20), real_clock()));
  EXPECT_EQ(process_exit_code(*p), 7u);
  std::string session;
  std::ifstream(out) >> session;
  EXPECT_EQ(session, "5");
}

TEST_F(Processes, TerminateEndsARunningProcessWithTheGivenCode) {
  const auto token = system_token(1);
  auto p = create_process_as_user(token, "/bin/sleep", "sleep 30", "");
  ASSERT_TRUE(p);
  TestClock clock;
  // `sleep 30` is still running when the 50 ms limit passes, so the wait returns false and the
  // exit code reads kStillActive.
  EXPECT_FALSE(wait_for_process(*p, std::chrono::milliseconds(50), clock));
  EXPECT_EQ(process_exit_code(*p), kStillActive);
  EXPECT_TRUE(terminate_process(*p, 0));
  EXPECT_TRUE(process_has_exited(*p));
  EXPECT_EQ(process_exit_code(*p), 0u);
  // Ending a process that has already ended still reports success.
  EXPECT_TRUE(terminate_process(*p, 3));  // already ended
}

TEST_F(Processes, MissingApplicationIsNotCreated) {
  const auto token = system_token(1);
  EXPECT_FALSE(create_process_as_user(token, root_.root() / "missing.exe", "missing.exe", ""));
  // Neither a missing file nor a directory is started as an application.
  EXPECT_FALSE(create_process_as_user(token, root_.root(), "dir", ""));
}

TEST(Tokens, PrivilegeAndSessionNeedTheRightAccess) {
  auto query_only = open_process_token(kTokenQuery);
  ASSERT_TRUE(query_only);
  EXPECT_EQ(enable_privilege(*query_only, *lookup_privilege_value(kSeTcbPrivilege)),
            AdjustPrivilegeResult::failed);
  EXPECT_FALSE(duplicate_primary_token(*query_only));
  EXPECT_FALSE(lookup_privilege_value("SeNoSuchPrivilege"));
  auto no_query = open_process_token(kTokenDuplicate);
  ASSERT_TRUE(no_query);
  // A token opened only for duplication cannot report its user.
  EXPECT_FALSE(token_user_sid(*no_query));
}

}  // namespace
}  // namespace zelvo::platform
