#include "sas/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/named_pipe.hpp"
#include "platform/security.hpp"
#include "sas/sas_test_support.hpp"

namespace zelvo::sas {
namespace {

using machine_store::testing::TestMachine;
namespace fs = std::filesystem;

// A clock that moves only when the test moves it, while its sleeps really pass: the broker's
// loop polls at its real pace and its deadlines and rate limit follow the test's time.
class ManualClock final : public Clock {
 public:
  Instant now() const override { return Instant(Duration(offset_.load())); }
  std::uint64_t wall_ms() const override { return 1'700'000'000'000; }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Instant) override {
    cv.wait_for(lock, milliseconds(1));
  }
  void advance(Duration d) { offset_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> offset_{100'000'000'000};
};

constexpr std::string_view kUserSid = "S-1-22-1-1000";
constexpr uid_t kUser = 1000;
constexpr uid_t kOtherUser = 1001;

// Waits (in real time, bounded) for the one reply on the client's end, doing `meanwhile` between
// looks. nullopt when the pipe closed or nothing came.
std::optional<std::string> await_reply(platform::PipeHandle& client,
                                       const std::function<void()>& meanwhile = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const auto available = platform::peek_named_pipe(client);
    if (!available) return std::nullopt;
    if (*available > 0) {
      char buffer[128];
      const auto size = platform::read_pipe_message(client, buffer);
      if (!size) return std::nullopt;
      return std::string(buffer, *size);
    }
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(milliseconds(1));
  }
  return std::nullopt;
}

// Whether the server ends the connection (bounded): the client has nothing more to read.
bool closed_by_server(platform::PipeHandle& client) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const auto available = platform::peek_named_pipe(client);
    if (!available) return true;
    if (*available > 0) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

class Brokers : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_sas_library(machine_.root());
    ASSERT_TRUE(testing::set_policy_dword(1));
  }

  // A per-process broker whose launched process is this test process, so in-process clients
  // pass its verification.
  Broker own_broker() {
    auto broker = start_broker(BrokerMode::per_process, static_cast<std::uint32_t>(::getpid()),
                               std::string(kUserSid),
                               machine_.root() / "Program Files/Zelvo/zelvo-desktop.exe", clock_);
    EXPECT_TRUE(broker);
    return std::move(*broker);
  }

  // A client's end, trying again (bounded) while the pipe's one instance is busy.
  platform::PipeHandle connect(const Broker& broker) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (auto client = platform::open_named_pipe(broker.pipe_name(), 1024))
        return std::move(*client);
      std::this_thread::sleep_for(milliseconds(1));
    }
    ADD_FAILURE() << "the pipe did not accept";
    return platform::PipeHandle();
  }

  // One client that writes `messages` and reads its reply. While the broker still holds the
  // previous client, a new one is turned away unread (the pipe is busy) and tries again.
  std::optional<std::string> ask(const Broker& broker, std::vector<std::string> messages) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto client = connect(broker);
      for (const auto& m : messages) platform::write_pipe_message(client, m);
      if (auto reply = await_reply(client)) return reply;
    }
    return std::nullopt;
  }

  TestMachine machine_;
  ManualClock clock_;
};

TEST_F(Brokers, PerProcessAnswersEveryRequestOnceAndKeepsServing) {
  const auto broker = own_broker();
  EXPECT_EQ(broker.pipe_name(), R"(\\.\pipe\ZelvoHost-SAS-)" + std::to_string(::getpid()));
  struct Case {
    std::vector<std::string> messages;
    std::string_view reply;
  };
  const Case cases[] = {
      {{"RHMBA72!"}, code::sas_requested},
      {{"RHMBA72!\n"}, code::sas_request_invalid},
      {{std::string(65, 'R')}, code::sas_request_invalid},
      {{std::string(64, 'R')}, code::sas_request_invalid},
      {{"RHMBA72"}, code::sas_request_invalid},
      {{"rhmba72!"}, code::sas_request_invalid},
      {{"RHMBA72!", "RHMBA72!"}, code::sas_requested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.front());
    clock_.advance(seconds(1));  // clear of the rate limit
    EXPECT_EQ(ask(broker, c.messages), c.reply);
  }
  const auto calls = testing::sas_journal(machine_.root());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].as_user);
  EXPECT_EQ(calls[0].identity, "S-1-5-18");  // the client: this test process
}

TEST_F(Brokers, ASilentClientGetsRequestInvalidAtTheDeadline) {
  const auto broker = own_broker();
  auto client = connect(broker);
  // Nothing, while the broker's time runs on past its 500 ms deadline.
  const auto reply = await_reply(client, [&] { clock_.advance(milliseconds(50)); });
  EXPECT_EQ(reply, code::sas_request_invalid);
  // The request that comes too late gets no second reply: the broker hangs up.
  EXPECT_EQ(platform::write_pipe_message(client, kSasRequest), kSasRequest.size());
  EXPECT_TRUE(closed_by_server(client));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
}

TEST_F(Brokers, RateLimitedWithinOneSecondOfTheLastAcceptedRequest) {
  const auto broker = own_broker();
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
  clock_.advance(milliseconds(900));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_rate_limited);
  clock_.advance(milliseconds(100));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
  EXPECT_EQ(testing::sas_journal(machine_.root()).size(), 2u);
}

TEST_F(Brokers, PolicyAndLibraryAreLookedAtForEveryRequest) {
  const auto broker = own_broker();
  ASSERT_TRUE(testing::set_policy_dword(2));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_policy_required);
  ASSERT_TRUE(testing::set_policy_dword(3));
  clock_.advance(seconds(1));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
  testing::remove_sas_library(machine_.root());
  clock_.advance(seconds(1));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_platform_unavailable);
  EXPECT_EQ(testing::sas_journal(machine_.root()).size(), 1u);
}

TEST_F(Brokers, PerProcessRefusesAnyOtherProcess) {
  auto broker = start_broker(BrokerMode::per_process, static_cast<std::uint32_t>(::getppid()),
                             std::string(kUserSid), "/nonexistent", clock_);
  ASSERT_TRUE(broker);
  EXPECT_EQ(ask(*broker, {"RHMBA72!"}), code::sas_identity_invalid);
  EXPECT_TRUE(testing::sas_journal(machine_.root()).empty());
}

TEST_F(Brokers, ClientsThatLeaveEarlyGetNothingAndTheNextIsServed) {
  const auto broker = own_broker();
  for (int i = 0; i < 5; ++i) {
    auto gone = connect(broker);
    if (i % 2 == 1) platform::write_pipe_message(gone, kSasRequest);
  }
  // A request that was already in the pipe when its client left may still have been taken (and
  // counted for the rate limit) by a slow broker thread: the next client comes a second later.
  clock_.advance(seconds(1));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
  // A client that closes while the broker waits for its request.
  {
    auto gone = connect(broker);
    std::this_thread::sleep_for(milliseconds(30));
  }
  clock_.advance(seconds(1));
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
}

TEST_F(Brokers, StopEndsTheThreadWhileAClientWaitsAndFreesTheName) {
  auto broker = own_broker();
  auto second = start_broker(BrokerMode::per_process, static_cast<std::uint32_t>(::getpid()),
                             std::string(kUserSid), "/nonexistent", clock_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), code::sas_pipe_unavailable);

  // A SID that would write entries of its own into the pipe's access list is no SID.
  for (const char* sid : {"S-1-22-1-1000)(A;;GA;;;WD", "S-1-22-1-", "S-1-22--1", ""}) {
    const auto refused = start_broker(BrokerMode::per_process, 1, sid, "/nonexistent", clock_);
    ASSERT_FALSE(refused) << sid;
    EXPECT_EQ(refused.error(), code::sas_pipe_unavailable);
  }

  auto client = connect(broker);
  // Give the broker a moment to take the client; the stop must not wait for the deadline.
  std::this_thread::sleep_for(milliseconds(50));
  broker.stop();
  const auto reply = await_reply(client);
  EXPECT_TRUE(!reply || *reply == code::sas_request_invalid);
  broker.stop();  // twice is fine
  auto again = start_broker(BrokerMode::per_process, static_cast<std::uint32_t>(::getpid()),
                            std::string(kUserSid), "/nonexistent", clock_);
  EXPECT_TRUE(again);
}

// The reference desktop application as the client, run as a given user from a given place.
class DesktopClients : public Brokers {
 protected:
  void SetUp() override {
    Brokers::SetUp();
    installed_ = machine_.root() / "Program Files/Zelvo/zelvo-desktop.exe";
    copy_ = machine_.root() / "Users/Public/zelvo-desktop.exe";
    for (const auto& path : {installed_, copy_}) {
      fs::create_directories(path.parent_path());
      fs::copy_file(kDesktopApplication, path);
      ::chmod(path.parent_path().c_str(), 0755);
      ::chmod(path.c_str(), 0755);
    }
    // The other users these tests run as must reach the programs, whatever the umask.
    for (const auto& dir : {machine_.root(), machine_.root() / "Users"}) ::chmod(dir.c_str(), 0755);
  }

  static constexpr const char* kDesktopApplication =
      ZELVO_BINARY_DIR "/tools/desktop/zelvo-desktop.exe";
  fs::path installed_;
  fs::path copy_;
};

TEST_F(DesktopClients, DesktopHostServesOnlyTheEnrolledUsersDesktopApplication) {
  auto broker =
      start_broker(BrokerMode::desktop_host, 0, std::string(kUserSid), installed_, clock_);
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->pipe_name(), R"(\\.\pipe\ZelvoDesktopHost-SAS)");
  struct Case {
    const char* name;
    bool installed;
    uid_t uid;
    std::uint32_t session;
    std::string_view reply;  // empty: the client cannot reach the pipe
  };
  const Case cases[] = {
      {"enrolled user, installed copy", true, kUser, 1, code::sas_requested},
      {"copy outside the install directory", false, kUser, 1, code::sas_identity_invalid},
      {"LocalSystem, installed copy", true, 0, 1, code::sas_identity_invalid},
      {"enrolled user in session 0", true, kUser, 0, code::sas_identity_invalid},
      {"another user", true, kOtherUser, 1, ""},
      {"enrolled user again", true, kUser, 2, code::sas_requested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(seconds(1));
    testing::Child client(c.installed ? installed_ : copy_, {"--send-sas"}, c.uid, c.session);
    const auto line = client.read_line();
    const auto status = client.wait();
    ASSERT_TRUE(status);
    if (c.reply.empty()) {
      EXPECT_FALSE(line);
      EXPECT_EQ(*status, 1);
    } else {
      EXPECT_EQ(line, c.reply);
      EXPECT_EQ(*status, c.reply == code::sas_requested ? 0 : 1);
    }
  }
  const auto calls = testing::sas_journal(machine_.root());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].identity, kUserSid);
  EXPECT_EQ(calls[0].session, 1u);
  EXPECT_EQ(calls[1].session, 2u);
}

TEST_F(DesktopClients, PipeIsOpenToLocalSystemAndTheEnrolledUserOnly) {
  const auto broker = own_broker();  // serves this test process only
  const fs::path socket = machine_.root() / "system/pipes" /
                          (std::string("ZelvoHost-SAS-") + std::to_string(::getpid()));
  EXPECT_EQ(machine_store::testing::mode_of(socket) & 0007, 0u);
  // The enrolled user reaches the broker (and is refused: not the launched process); another
  // user cannot open the pipe at all.
  testing::Child enrolled(installed_, {"--send-sas", broker.pipe_name()}, kUser, 1);
  EXPECT_EQ(enrolled.read_line(), code::sas_identity_invalid);
  EXPECT_EQ(enrolled.wait(), 1);
  testing::Child other(installed_, {"--send-sas", broker.pipe_name()}, kOtherUser, 1);
  EXPECT_FALSE(other.read_line());
  EXPECT_EQ(other.wait(), 1);
  EXPECT_EQ(ask(broker, {"RHMBA72!"}), code::sas_requested);
}

TEST_F(DesktopClients, PerProcessServesTheLaunchedCopyOnItsOwnPipe) {
  // The client looks for its own pipe for a few seconds; the broker comes once its id is known.
  testing::Child client(installed_, {"--send-sas", "--own-pipe"}, kUser, 4);
  auto broker = start_broker(BrokerMode::per_process, static_cast<std::uint32_t>(client.pid()),
                             std::string(kUserSid), installed_, clock_);
  ASSERT_TRUE(broker);
  EXPECT_EQ(client.read_line(), code::sas_requested);
  EXPECT_EQ(client.wait(), 0);
  const auto calls = testing::sas_journal(machine_.root());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].identity, kUserSid);
  EXPECT_EQ(calls[0].session, 4u);
}

TEST_F(DesktopClients, InteractiveCopySendsThroughItsPipeWhenToldAndEndsWhenAsked) {
  testing::Child copy(installed_, {"--host-only", "--minimized"}, kUser, 1);
  ASSERT_EQ(copy.read_line(), "ready");
  auto broker = start_broker(BrokerMode::per_process, static_cast<std::uint32_t>(copy.pid()),
                             std::string(kUserSid), installed_, clock_);
  ASSERT_TRUE(broker);
  ::kill(copy.pid(), SIGUSR1);
  EXPECT_EQ(copy.read_line(), code::sas_requested);
  ::kill(copy.pid(), SIGUSR1);
  EXPECT_EQ(copy.read_line(), code::sas_rate_limited);
  EXPECT_FALSE(copy.wait(std::chrono::milliseconds(20)));  // stays up
  ::kill(copy.pid(), SIGTERM);
  EXPECT_EQ(copy.wait(), 0);
}

}  // namespace
}  // namespace zelvo::sas
