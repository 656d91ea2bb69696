// Named pipes over the real Windows calls: message boundaries, the oversized message, the taken
// name, the client's and the server's process ids, in one process and across a child process.
#include "platform/named_pipe.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose declarations they need.
#include <aclapi.h>
#include <sddl.h>

#include "platform/impersonation.hpp"
#include "platform/process.hpp"
#include "platform/process_control.hpp"
#include "platform/token.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {
namespace {

// Used as the out buffer of every instance that create() makes, as the default in buffer, and as
// the size of the largest message and the read buffers.
constexpr std::size_t kLargest = 1'810'000;

// When the token or its user cannot be read, S-1-0-0 is returned, so that a DACL built from it
// still parses.
std::string own_sid() {
  const auto token = open_process_token(kTokenQuery);
  const auto sid = token ? token_user_sid(*token) : std::nullopt;
  return sid.value_or("S-1-0-0");
}

// A name of this process's own, so that test runs side by side do not meet.
std::string pipe_name(std::string_view what) {
  return std::string(kPipePrefix) + "zelvo-test-" + std::string(what) + "-" +
         std::to_string(::GetCurrentProcessId());
}

// If the own executable path is unknown, this yields a bare relative file name.
std::filesystem::path peer_program() {
  return running_executable_path().value_or("").parent_path() / "zelvo_win32_test_peer.exe";
}

// Every instance made through create() grants access only to the running user.
class Win32NamedPipe : public ::testing::Test {
 protected:
  // Only this user may open the pipe (the tests do not run as LocalSystem).
  SecurityDescriptor mine() const { return *parse_sddl("D:P(A;;GA;;;" + own_sid() + ")"); }
  // The out buffer is always kLargest; only the in buffer can be chosen.
  std::optional<PipeHandle> create(const std::string& name,
                                   std::uint32_t in_buffer = kLargest) const {
    return create_named_pipe(name, mine(), kLargest, in_buffer);
  }
};

// The first-instance flag makes any further create of the name fail until the holder closes.
TEST_F(Win32NamedPipe, FirstInstanceOwnsTheNameUntilClosed) {
  const std::string name = pipe_name("first");
  auto first = create(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(create(name));
  std::string other_case = name;
  // Pipe names compare without regard to case, so the upper-case prefix still collides.
  other_case.replace(0, kPipePrefix.size(), "\\\\.\\PIPE\\");
  EXPECT_FALSE(create(other_case));
  *first = PipeHandle();
  EXPECT_TRUE(create(name));
  for (const char* bad : {"\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b",
                          "\\\\.\\pipe\\.hidden", "pipe\\x", "\\\\server\\pipe\\x"})
    EXPECT_FALSE(create(bad)) << bad;
  // The prefix plus 260 characters is past the 256-character limit.
  EXPECT_FALSE(create(std::string(kPipePrefix) + std::string(260, 'n')));
}

TEST_F(Win32NamedPipe, TheDescriptorIsTheOneAsked) {
  const std::string name = pipe_name("descriptor");
  auto pipe = create(name);
  ASSERT_TRUE(pipe);
  // Read back from the system through a client handle of the test's own.
  const auto wide = win32::to_wide(name);
  ASSERT_TRUE(wide);
  // A client handle opened directly, so the descriptor is read from the system and not through the
  // wrappers.
  const win32::UniqueFile client(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  // GetSecurityInfo allocates the descriptor with LocalAlloc; `dacl` points into it and is not
  // read past this scope.
  const win32::UniqueLocal memory(raw);
  const auto read = win32::from_native(raw);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dacl, mine().dacl);
  // The P in the SDDL is what sets this flag.
  EXPECT_TRUE(read->dacl_protected);
}

TEST_F(Win32NamedPipe, MessagesKeepTheirBoundariesAndAnOversizedOneIsConsumedAndRefused) {
  const std::string name = pipe_name("messages");
  auto server = create(name);
  ASSERT_TRUE(server);
  // With no client yet, connect reports listening and no client id is given.
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::listening);
  EXPECT_EQ(named_pipe_client_process_id(*server), std::nullopt);
  auto client = open_named_pipe(name, kLargest);
  ASSERT_TRUE(client);
  // The second connect sees ERROR_PIPE_CONNECTED.
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  EXPECT_EQ(named_pipe_client_process_id(*server), ::GetCurrentProcessId());
  EXPECT_EQ(named_pipe_server_process_id(*client), ::GetCurrentProcessId());
  EXPECT_EQ(named_pipe_server_process_id(*server), ::GetCurrentProcessId());

  EXPECT_EQ(peek_named_pipe(*server), 0u);
  std::vector<char> buffer(kLargest);
  // The read peeks first and returns nothing at once rather than waiting.
  EXPECT_EQ(read_pipe_message(*server, buffer), std::nullopt);  // nothing waiting
  const std::string big(kLargest, 'x');
  EXPECT_EQ(write_pipe_message(*server, big), kLargest);
  // Nothing of the message has been read yet, so peek reports all of it.
  EXPECT_EQ(peek_named_pipe(*client), kLargest);
  EXPECT_EQ(read_pipe_message(*client, buffer), kLargest);
  EXPECT_EQ(std::string_view(buffer.data(), kLargest), big);

  for (const std::string_view message : {"one", "three", "seventeen"})
    ASSERT_EQ(write_pipe_message(*client, message), message.size());
  // Three writes stay three messages: peek sees only the 3 bytes of the first.
  EXPECT_EQ(peek_named_pipe(*server), 3u);
  EXPECT_EQ(read_pipe_message(*server, buffer), 3u);
  EXPECT_EQ(std::string_view(buffer.data(), 3), "one");
  // "three" does not fit four bytes: the read fails and takes the whole message with it.
  EXPECT_EQ(read_pipe_message(*server, std::span<char>(buffer.data(), 4)), std::nullopt);
  // The next message is "seventeen", which shows that "three" was dropped whole.
  EXPECT_EQ(peek_named_pipe(*server), 9u);
  EXPECT_EQ(read_pipe_message(*server, buffer), 9u);
  EXPECT_EQ(std::string_view(buffer.data(), 9), "seventeen");

  // A second client finds the only instance busy.
  EXPECT_FALSE(open_named_pipe(name, 64));

  *client = PipeHandle();
  // After the client closes, peek and write on the server fail on the broken pipe.
  EXPECT_EQ(peek_named_pipe(*server), std::nullopt);
  EXPECT_EQ(write_pipe_message(*server, "x"), std::nullopt);
}

TEST_F(Win32NamedPipe, AClientThatClosedIsReportedAndDisconnectingListensAgain) {
  const std::string name = pipe_name("closing");
  auto server = create(name);
  ASSERT_TRUE(server);
  // With no client, a 1 ms wait times out; the wait then restores non-blocking mode, so the plain
  // connect that follows still answers at once.
  EXPECT_EQ(wait_for_named_pipe_client(*server, std::chrono::milliseconds(1)), PipeWait::timed_out);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::listening);
  {
    auto gone = open_named_pipe(name, 64);
    ASSERT_TRUE(gone);
    EXPECT_EQ(wait_for_named_pipe_client(*server, std::chrono::seconds(5)), PipeWait::client);
    // The client closes at the end of the block with this message still unread.
    ASSERT_EQ(write_pipe_message(*gone, "unread"), 6u);
  }
  // A client that closed without a disconnect gives ERROR_NO_DATA, reported as closing.
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::closing);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::closing);  // until disconnected
  // Disconnecting drops the client with its unread message and starts listening again.
  EXPECT_TRUE(disconnect_named_pipe(*server));
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::listening);
  EXPECT_EQ(named_pipe_client_process_id(*server), std::nullopt);
  auto next = open_named_pipe(name, 64);
  ASSERT_TRUE(next);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  ASSERT_EQ(write_pipe_message(*next, "hello"), 5u);
  char buffer[16];
  EXPECT_EQ(read_pipe_message(*server, buffer), 5u);  // the earlier client's message went with it
  // A client end is no server instance.
  EXPECT_FALSE(disconnect_named_pipe(*next));
  // A client end has no server flag, so connect and wait fail at once.
  EXPECT_EQ(connect_named_pipe(*next), PipeConnect::failed);
  EXPECT_EQ(wait_for_named_pipe_client(*next, std::chrono::milliseconds(1)), PipeWait::failed);
  // No instance exists under this name, so the open fails.
  EXPECT_FALSE(open_named_pipe(pipe_name("nobody"), 64));
}

TEST_F(Win32NamedPipe, AChildProcessIsTheClientItsIdSays) {
  const std::string name = pipe_name("child");
  auto server = create(name);
  ASSERT_TRUE(server);
  const auto own = open_process_token(kTokenDuplicate | kTokenQuery);
  ASSERT_TRUE(own);
  const auto token = duplicate_primary_token(*own);
  ASSERT_TRUE(token);
  const auto peer = peer_program();
  // The peer is started with a duplicate of this process's token and given the pipe name and this
  // process id; the test expects it to send hello, echo each message back, and exit with 0 after
  // bye.
  auto child = create_process_as_user(
      *token, peer,
      "\"" + peer.string() + "\" pipe \"" + name + "\" " + std::to_string(::GetCurrentProcessId()),
      "");
  ASSERT_TRUE(child);
  ASSERT_EQ(wait_for_named_pipe_client(*server, std::chrono::seconds(20)), PipeWait::client);
  ASSERT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  EXPECT_EQ(named_pipe_client_process_id(*server), child->process_id());

  std::vector<char> buffer(kLargest);
  // Polls peek at most 20,000 times with 1 ms sleeps; a broken pipe or a failed read ends the wait
  // with no message.
  const auto next_message = [&]() -> std::optional<std::string> {
    for (int i = 0; i < 20'000; ++i) {
      const auto waiting = peek_named_pipe(*server);
      if (!waiting) return std::nullopt;
      if (*waiting > 0) {
        const auto got = read_pipe_message(*server, buffer);
        if (!got) return std::nullopt;
        return std::string(buffer.data(), *got);
      }
      ::Sleep(1);
    }
    return std::nullopt;
  };
  EXPECT_EQ(next_message(), "hello");
  // Impersonating the client: this thread takes on the child's identity (the same user here).
  EXPECT_TRUE(impersonate_named_pipe_client(*server));
  // The identity is captured before reverting, so the revert is checked on its own.
  const ThreadIdentity identity = current_thread_identity();
  EXPECT_TRUE(revert_to_self());
  EXPECT_TRUE(identity.impersonating);
  EXPECT_EQ(identity.user_sid, own_sid());
  EXPECT_FALSE(current_thread_identity().impersonating);

  // Each message comes back whole, the largest one included.
  for (const std::string& message : {std::string("a"), std::string(70'000, 'm')}) {
    ASSERT_EQ(write_pipe_message(*server, message), message.size());
    EXPECT_EQ(next_message(), message);
  }
  ASSERT_EQ(write_pipe_message(*server, "bye"), 3u);
  ASSERT_TRUE(wait_for_process(*child, std::chrono::seconds(20), real_clock()));
  EXPECT_EQ(process_exit_code(*child), 0u);
  // After the child exits, the instance reports its client as gone.
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::closing);
}

TEST_F(Win32NamedPipe, ANameHeldByAnotherProcessIsTakenUntilThatProcessEnds) {
  const std::string name = pipe_name("held");
  const auto own = open_process_token(kTokenDuplicate | kTokenQuery);
  ASSERT_TRUE(own);
  const auto token = duplicate_primary_token(*own);
  ASSERT_TRUE(token);
  const auto peer = peer_program();
  // The peer is started in serve mode with the name and this user's SID, so that it holds the
  // pipe.
  auto server = create_process_as_user(
      *token, peer, "\"" + peer.string() + "\" serve \"" + name + "\" " + own_sid(), "");
  ASSERT_TRUE(server);
  std::optional<PipeHandle> client;
  // Up to 2000 attempts 10 ms apart; the loop stops early if the server has exited.
  for (int i = 0; i < 2000 && !client && !process_has_exited(*server); ++i) {
    client = open_named_pipe(name, 64);
    if (!client) ::Sleep(10);
  }
  ASSERT_TRUE(client);
  EXPECT_EQ(named_pipe_server_process_id(*client), server->process_id());
  // The name is held by the other process's instance, so creating it here fails.
  EXPECT_FALSE(create(name));
  ASSERT_EQ(write_pipe_message(*client, "ping"), 4u);
  char buffer[16];
  std::optional<std::size_t> got;
  // The test expects the peer to echo the message; it is polled as in the child test.
  for (int i = 0; i < 20'000 && !got; ++i) {
    const auto waiting = peek_named_pipe(*client);
    ASSERT_TRUE(waiting);
    if (*waiting > 0)
      got = read_pipe_message(*client, buffer);
    else
      ::Sleep(1);
  }
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "ping");
  *client = PipeHandle();
  EXPECT_FALSE(create(name));  // the server still runs and holds it

  // A server that is ended without closing its pipe leaves the name free.
  ASSERT_TRUE(terminate_process(*server, 1));
  ASSERT_TRUE(wait_for_process(*server, std::chrono::seconds(20), real_clock()));
  EXPECT_TRUE(create(name));
}

// Wine is recognised by the wine_get_version export of ntdll.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(Win32NamedPipe, APipeForAnotherUserRefusesThisOne_NeedsPipeAccessChecks_NotInWine) {
  const std::string name = pipe_name("system-only");
  // A DACL that grants access only to SYSTEM.
  auto server = create_named_pipe(name, *parse_sddl("D:P(A;;GA;;;SY)"), 64, 64);
  ASSERT_TRUE(server);
  if (own_sid() == sid::local_system) GTEST_SKIP() << "running as LocalSystem";
  if (under_wine()) GTEST_SKIP() << "Wine keeps a pipe's DACL but does not check it on open";
  // The open is expected to fail, since the DACL grants this user nothing.
  EXPECT_FALSE(open_named_pipe(name, 64));
}

}  // namespace
}  // namespace zelvo::platform
