/*
 * Tests the direct secure attention request against a worker-like process. The fixture installs
 * the `sas.dll` stub and policy 1, then starts `/bin/sleep` under a duplicate of the test's own
 * token moved to session 1. The tests read the SendSAS journal to see whether and how the sequence
 * was sent.
 */
#include "sas/secure_attention.hpp"

#include <gtest/gtest.h>

#include "platform/impersonation.hpp"
#include "platform/posix/impersonation_faults.hpp"
#include "platform/process_control.hpp"
#include "platform/token.hpp"
#include "sas/sas_test_support.hpp"

namespace zelvo::sas {
namespace {

using machine_store::testing::TestMachine;

// A worker-like process: LocalSystem moved into console session 1.
class DirectRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_sas_library(machine_.root());
    ASSERT_TRUE(testing::set_policy_dword(1));
    auto own = platform::open_process_token(platform::kTokenDuplicate | platform::kTokenQuery |
                                            platform::kTokenAdjustPrivileges);
    ASSERT_TRUE(own);
    // The TCB privilege is enabled on the test's own token before that token is duplicated and the
    // duplicate's session is set to 1.
    ASSERT_EQ(platform::enable_privilege(
                  *own, *platform::lookup_privilege_value(platform::kSeTcbPrivilege)),
              platform::AdjustPrivilegeResult::enabled);
    auto token = platform::duplicate_primary_token(*own);
    ASSERT_TRUE(token && platform::set_token_session_id(*token, 1));
    worker_ =
        platform::create_process_as_user(*token, "/bin/sleep", "sleep 30", "winsta0\\default");
    ASSERT_TRUE(worker_);
  }
  void TearDown() override {
    if (worker_) platform::terminate_process(*worker_, 0);
  }
  Status request() {
    // The lease ends 5 seconds after the test clock's now, so the lease check passes.
    return request_secure_attention(worker_->process_id(), clock_.now() + seconds(5), clock_);
  }

  TestMachine machine_;
  TestClock clock_;
  std::optional<platform::ProcessHandle> worker_;
};

TEST_F(DirectRequest, SendsAsTheWorkerInItsSession) {
  ASSERT_TRUE(request());
  const auto calls = testing::sas_journal(machine_.root());
  ASSERT_EQ(calls.size(), 1u);
  // The journal shows a send as the worker's LocalSystem identity in session 1, and not as the
  // user.
  EXPECT_FALSE(calls[0].as_user);
  EXPECT_EQ(calls[0].identity, "S-1-5-18");
  EXPECT_EQ(calls[0].session, 1u);
  // The thread is itself again afterwards.
  EXPECT_FALSE(platform::current_thread_identity().impersonating);
}

TEST_F(DirectRequest, EachRefusalSendsNothing) {
  const auto expect = [&](Status got, std::string_view code) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), code);
  };
  const std::uint32_t pid = worker_->process_id();
  expect(request_secure_attention(pid, std::nullopt, clock_), code::service_worker_session_expired);
  // A deadline equal to now already counts as expired, because the request refuses when now is at
  // or past the deadline.
  expect(request_secure_attention(pid, clock_.now(), clock_), code::service_worker_session_expired);
  // The refusals are triggered in the order that `request_secure_attention` checks them. Setting
  // policy 3 passes the policy check, so the next failure comes from the removed library, and then
  // from the terminated worker.
  ASSERT_TRUE(testing::set_policy_dword(2));
  expect(request(), code::sas_policy_required);
  ASSERT_TRUE(testing::set_policy_dword(3));
  testing::remove_sas_library(machine_.root());
  expect(request(), code::sas_platform_unavailable);
  testing::install_sas_library(machine_.root());
  ASSERT_TRUE(platform::terminate_process(*worker_, 0));
  expect(request(), code::sas_identity_invalid);
  // None of the refusals reached the journal.
  EXPECT_TRUE(testing::sas_journal(machine_.root()).empty());
}

TEST_F(DirectRequest, AFailedRevertEndsTheProcess) {
  // The death happens in a child process, but its journal line is written to disk. That leaves the
  // single entry checked below.
  EXPECT_DEATH(
      {
        platform::posix::set_revert_to_self_fails(true);
        (void)request();
      },
      "");
  // It died at the revert, after the call.
  EXPECT_EQ(testing::sas_journal(machine_.root()).size(), 1u);
}

}  // namespace
}  // namespace zelvo::sas
