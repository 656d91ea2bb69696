/*
 * Checks the pipe calls inside one process, plus one forked child, under a fresh simulated machine
 * root. Name tests cover who holds a name, when it is freed, and how a crashed server's name is
 * reclaimed. Message and connection tests cover the socket file's type, owner and mode, boundaries
 * of messages up to the largest size in both directions, and the connect, wait and disconnect
 * cycle with a client that leaves first. Separate tests map descriptors to a file owner and mode,
 * and read the console session id from the machine's console file.
 */
#include "platform/named_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "machine_store/test_machine.hpp"
#include "platform/console.hpp"
#include "platform/posix/pipe_file_mode.hpp"

namespace zelvo::platform {
namespace {

// The largest message sent here; the server's out buffer and the big client are sized with it so
// one message fits whole.
constexpr std::size_t kLargest = 1'810'000;

// The fixture's machine root places every socket under system/pipes of a directory private to the
// test.
class NamedPipe : public ::testing::Test {
 protected:
  // A protected DACL that grants SYSTEM full access only; the mode test below maps it to root
  // ownership and mode 0600.
  SecurityDescriptor system_only() const { return *parse_sddl("D:P(A;;GA;;;SY)"); }
  std::optional<PipeHandle> create(std::string_view name) {
    // Out buffer of kLargest bytes and in buffer of 16384 bytes.
    return create_named_pipe(name, system_only(), kLargest, 16384);
  }
  machine_store::testing::TestMachine root_;
};

TEST_F(NamedPipe, FirstInstanceOwnsTheNameUntilClosed) {
  const std::string name = "\\\\.\\pipe\\zelvo-test-first";
  auto first = create(name);
  ASSERT_TRUE(first);
  const auto file = root_.root() / "system" / "pipes" / "zelvo-test-first";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Owner and mode come from the descriptor, per the first PosixFileMode case.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_FALSE(create(name));
  // The prefix differs only in case yet names the same pipe, so creation is refused.
  EXPECT_FALSE(create("\\\\.\\PIPE\\zelvo-test-first"));  // names compare without case of prefix
  *first = PipeHandle();
  // Closing the instance removes its socket file, which frees the name.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(create(name));
}

// A socket that is bound and then closed without unlinking leaves a file that no one listens on.
TEST_F(NamedPipe, StaleSocketFileIsReplacedAndOtherFilesAreLeftAlone) {
  const auto pipes = root_.root() / "system" / "pipes";
  std::filesystem::create_directories(pipes);
  {
    // A socket bound by a process that has gone away.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (pipes / "stale").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_TRUE(create("\\\\.\\pipe\\stale"));
  // A regular file under the pipe's name is neither replaced nor taken over.
  std::ofstream(pipes / "regular") << "keep";
  EXPECT_FALSE(create("\\\\.\\pipe\\regular"));
  EXPECT_TRUE(std::filesystem::is_regular_file(pipes / "regular"));
  // Refused names: an empty name, a path separator, a parent reference, a missing prefix, and the
  // .owners folder that holds the owner files.
  for (const char* bad :
       {"\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "pipe\\x", "\\\\.\\pipe\\.owners"})
    EXPECT_FALSE(create(bad)) << bad;
}

// A SIGKILL runs no destructors, so the child's socket and owner files stay on disk.
TEST_F(NamedPipe, NamesOfAServerThatDiedAreReclaimedByTheNextCreation) {
  const auto pipes = root_.root() / "system" / "pipes";
  // A server process killed while it holds its pipe: its socket and owner files stay behind.
  const pid_t child = ::fork();
  if (child == 0) {
    auto pipe = create("\\\\.\\pipe\\zelvo-test-crashed");
    ::raise(SIGKILL);
    ::_exit(pipe ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have died by the signal, leaving its socket file behind.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(pipes / "zelvo-test-crashed"));
  // A live server's name stays.
  auto live = create("\\\\.\\pipe\\zelvo-test-live");
  ASSERT_TRUE(live);
  // Creating an unrelated name reclaims the dead server's files, while the live server keeps both
  // its file and its name.
  auto next = create("\\\\.\\pipe\\zelvo-test-next");
  ASSERT_TRUE(next);
  EXPECT_FALSE(std::filesystem::exists(pipes / "zelvo-test-crashed"));
  EXPECT_FALSE(std::filesystem::exists(pipes / ".owners" / "zelvo-test-crashed"));
  EXPECT_TRUE(std::filesystem::exists(pipes / "zelvo-test-live"));
  EXPECT_FALSE(create("\\\\.\\pipe\\zelvo-test-live"));
}

TEST_F(NamedPipe, MessagesOfTheLargestSizeKeepTheirBoundaries) {
  const std::string name = "\\\\.\\pipe\\zelvo-test-messages";
  auto server = create(name);
  ASSERT_TRUE(server);
  // With no client yet the instance reports listening; after the client opens, repeated calls keep
  // reporting connected.
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::listening);
  auto client = open_named_pipe(name, kLargest);
  ASSERT_TRUE(client);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  // The client is opened in this same process, so its pid is ours.
  EXPECT_EQ(named_pipe_client_process_id(*server), static_cast<std::uint32_t>(::getpid()));

  EXPECT_EQ(peek_named_pipe(*server), 0u);
  const std::string big(kLargest, 'x');
  // The whole message goes out in one write because both ends have buffers large enough for it.
  EXPECT_EQ(write_pipe_message(*client, big), kLargest);
  EXPECT_EQ(peek_named_pipe(*server), kLargest);
  std::vector<char> buffer(kLargest);
  EXPECT_EQ(read_pipe_message(*server, buffer), kLargest);
  EXPECT_EQ(std::string_view(buffer.data(), kLargest), big);

  // Service to worker, and two small messages read one at a time.
  EXPECT_EQ(write_pipe_message(*server, big), kLargest);
  EXPECT_EQ(read_pipe_message(*client, buffer), kLargest);
  EXPECT_EQ(write_pipe_message(*client, "one"), 3u);
  EXPECT_EQ(write_pipe_message(*client, "three"), 5u);
  // Peek gives the size of the first waiting message only, three bytes for "one".
  EXPECT_EQ(peek_named_pipe(*server), 3u);
  EXPECT_EQ(read_pipe_message(*server, buffer), 3u);
  // A message that does not fit the buffer is a failed read.
  EXPECT_EQ(read_pipe_message(*server, std::span<char>(buffer.data(), 4)), std::nullopt);
  EXPECT_EQ(read_pipe_message(*server, buffer), std::nullopt);  // nothing waiting

  // A second client is turned away while the first is connected.
  auto second = open_named_pipe(name, 1024);
  if (second) {
    EXPECT_EQ(peek_named_pipe(*server), 0u);
    EXPECT_EQ(peek_named_pipe(*second), std::nullopt);
  }

  *client = PipeHandle();
  // Once the client is closed the pipe is broken, so peek and write both fail.
  EXPECT_EQ(peek_named_pipe(*server), std::nullopt);
  EXPECT_EQ(write_pipe_message(*server, "x"), std::nullopt);
}

// Creation must set mode 0600 exactly under a umask of 022 without changing the process-wide
// umask, even with two threads creating at once.
TEST_F(NamedPipe, PipesCreatedFromTwoThreadsGetTheirModeAndLeaveTheUmaskAlone) {
  const mode_t saved = ::umask(022);
  const auto pipes = root_.root() / "system" / "pipes";
  auto work = [&](int thread) {
    for (int i = 0; i < 40; ++i) {
      const std::string file =
          "zelvo-test-umask-" + std::to_string(thread) + "-" + std::to_string(i);
      auto pipe = create("\\\\.\\pipe\\" + file);
      ASSERT_TRUE(pipe) << file;
      struct stat st {};
      ASSERT_EQ(::lstat((pipes / file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  // umask returns the previous value, so 022 shows that creation left it unchanged.
  EXPECT_EQ(::umask(saved), 022u);
}

TEST_F(NamedPipe, LongMachineRootStillWorks) {
  // A 120-character folder pushes the socket path past what sockaddr_un's sun_path can hold.
  const auto deep = root_.root() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  ::setenv("ZELVO_MACHINE_ROOT", deep.c_str(), 1);
  const std::string name =
      "\\\\.\\pipe\\zelvo-desktop-service-0b6ec1e8-5f0e-4f4b-9a57-2b1e3c7d9f10";
  auto server = create(name);
  ASSERT_TRUE(server);
  auto client = open_named_pipe(name, 64);
  ASSERT_TRUE(client);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  ::setenv("ZELVO_MACHINE_ROOT", root_.root().c_str(), 1);
}

TEST_F(NamedPipe, AClientThatClosedFirstIsReportedAndDisconnectingListensAgain) {
  const std::string name = "\\\\.\\pipe\\zelvo-test-closing";
  auto server = create(name);
  ASSERT_TRUE(server);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::listening);
  // A 1 ms wait with no client times out.
  EXPECT_EQ(wait_for_named_pipe_client(*server, std::chrono::milliseconds(1)), PipeWait::timed_out);
  {
    auto gone = open_named_pipe(name, 64);
    EXPECT_EQ(wait_for_named_pipe_client(*server, std::chrono::seconds(5)), PipeWait::client);
    ASSERT_TRUE(gone);
    // The client writes a message and then closes at the end of the block without its message
    // being read.
    ASSERT_EQ(write_pipe_message(*gone, "unread"), 6u);
  }
  // Closing is reported on every call until the server disconnects, which drops the unread
  // message.
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::closing);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::closing);  // until disconnected
  EXPECT_TRUE(disconnect_named_pipe(*server));
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::listening);
  auto next = open_named_pipe(name, 64);
  ASSERT_TRUE(next);
  EXPECT_EQ(connect_named_pipe(*server), PipeConnect::connected);
  ASSERT_EQ(write_pipe_message(*next, "hello"), 5u);
  char buffer[16];
  EXPECT_EQ(read_pipe_message(*server, buffer), 5u);
  // A client end is no server instance.
  EXPECT_FALSE(disconnect_named_pipe(*next));
  EXPECT_EQ(wait_for_named_pipe_client(*next, std::chrono::milliseconds(1)), PipeWait::failed);
}

// Descriptors that map to an owner and mode give the expected values; a deny ACE, authenticated
// users, or two separate extra users give nullopt.
TEST(PosixFileMode, FromDescriptors) {
  struct Case {
    const char* sddl;
    std::optional<PosixFileMode> mode;
  };
  const Case cases[] = {
      {"D:P(A;;GA;;;SY)", PosixFileMode{0, 0, 0600}},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", PosixFileMode{0, 0, 0660}},
      {"O:S-1-22-1-1000D:(A;;GA;;;S-1-22-1-1000)(A;;GR;;;WD)", PosixFileMode{1000, 0, 0606}},
      {"D:P(A;;GA;;;S-1-22-1-1000)", PosixFileMode{1000, 0, 0600}},
      {"D:P", PosixFileMode{0, 0, 0}},
      {"D:P(D;;GA;;;WD)(A;;GA;;;SY)", std::nullopt},
      {"D:P(A;;GA;;;SY)(A;;GA;;;AU)", std::nullopt},
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-1000)", PosixFileMode{0, 0, 0600, 1000}},
      {"D:P(A;;GA;;;SY)(A;;GR;;;S-1-22-1-1000)(A;;GR;;;S-1-22-1-1001)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto descriptor = parse_sddl(c.sddl);
    ASSERT_TRUE(descriptor) << c.sddl;
    EXPECT_EQ(posix_file_mode(*descriptor), c.mode) << c.sddl;
  }
}

TEST(ConsoleSession, FromTheMachinesConsoleFile) {
  machine_store::testing::TestMachine root;
  // No console file exists yet, so no session is reported.
  EXPECT_EQ(active_console_session_id(), kNoConsoleSession);
  std::filesystem::create_directories(root.root() / "system");
  struct Case {
    std::string text;
    std::uint32_t session;
  };
  // 4294967294 fits a 32-bit value and is kept; 4294967296 (2^32) does not, and a negative,
  // missing, garbled or empty value gives no session either.
  const Case cases[] = {
      {R"({"session":1,"user":"S-1-22-1-1000","locked":false})", 1},
      {R"({"session":4294967294})", 4294967294u},
      {R"({"session":4294967296})", kNoConsoleSession},
      {R"({"session":-1})", kNoConsoleSession},
      {R"({"user":"S-1-5-18"})", kNoConsoleSession},
      {"garbage", kNoConsoleSession},
      {"", kNoConsoleSession},
  };
  for (const auto& c : cases) {
    std::ofstream(root.root() / "system" / "console", std::ios::trunc) << c.text;
    EXPECT_EQ(active_console_session_id(), c.session) << c.text;
  }
}

}  // namespace
}  // namespace zelvo::platform
