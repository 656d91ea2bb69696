/*
 * Starts a child under a duplicated token with session 3, opens it by process id, and reads its
 * image path and its token's user and session. It then impersonates that token and reverts.
 * Finally it shows that reads fail on a handle without a query right, after the child has ended,
 * and for process id 0.
 */
#include "platform/process_query.hpp"

#include <gtest/gtest.h>

#include "machine_store/test_machine.hpp"
#include "platform/impersonation.hpp"
#include "platform/paths.hpp"
#include "platform/process_control.hpp"

namespace zelvo::platform {
namespace {

TEST(ProcessQuery, ImageUserAndSessionOfAnotherProcessUntilItEnds) {
  const machine_store::testing::TestMachine machine;
  auto own = open_process_token(kTokenDuplicate | kTokenQuery | kTokenAdjustPrivileges);
  ASSERT_TRUE(own);
  ASSERT_EQ(enable_privilege(*own, *lookup_privilege_value(kSeTcbPrivilege)),
            AdjustPrivilegeResult::enabled);
  auto token = duplicate_primary_token(*own);
  // Session 3 differs from the test process's own session 0, so the later checks can only pass
  // with the child's token.
  ASSERT_TRUE(token && set_token_session_id(*token, 3));
  auto child = create_process_as_user(*token, "/bin/sleep", "sleep 30", "");
  ASSERT_TRUE(child);

  auto process = open_process(child->process_id(), kProcessQueryLimitedInformation);
  ASSERT_TRUE(process);
  const auto image = query_full_process_image_name(*process);
  ASSERT_TRUE(image);
  // Both paths are canonicalized, so `/bin/sleep` reached through a link still compares equal to
  // the queried image.
  EXPECT_TRUE(same_path(*canonicalize(*image), *canonicalize("/bin/sleep")));
  auto queried = open_process_token(*process, kTokenQuery | kTokenDuplicate);
  ASSERT_TRUE(queried);
  EXPECT_EQ(token_user_sid(*queried), "S-1-5-18");
  EXPECT_EQ(token_session_id(*queried), 3u);

  // Impersonating that token is what the thread then acts as, until it reverts.
  EXPECT_FALSE(current_thread_identity().impersonating);
  ASSERT_TRUE(impersonate_logged_on_user(*queried));
  EXPECT_EQ(current_thread_identity().session_id, 3u);
  EXPECT_TRUE(current_thread_identity().impersonating);
  EXPECT_TRUE(revert_to_self());
  // After revert_to_self the thread reports the test process's own session, 0, again.
  EXPECT_EQ(current_thread_identity().session_id, 0u);

  // Without a query right nothing can be read; once the process has ended, nothing either.
  auto bare = open_process(child->process_id(), 0);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(query_full_process_image_name(*bare));
  ASSERT_TRUE(terminate_process(*child, 0));
  // The handle opened before the process ended stays open, but every query through it now fails.
  EXPECT_FALSE(query_full_process_image_name(*process));
  EXPECT_FALSE(open_process_token(*process, kTokenQuery));
  EXPECT_FALSE(open_process(0, kProcessQueryLimitedInformation));
}

}  // namespace
}  // namespace zelvo::platform
