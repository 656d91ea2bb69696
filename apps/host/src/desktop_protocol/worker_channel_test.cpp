/*
 * Exercises exchange over real pipe pairs whose client end a ScriptedWorker answers per request.
 * The exchange tests cover failure codes, session breaking, both size limits, the reply time-out,
 * and extra or unasked messages. The start tests launch a fake worker binary copied into a
 * simulated install directory and read back the launch record it writes. They check refusals
 * before launch, the pipe's owner and mode, stopping on "stop", termination after the grace, a
 * worker that never connects, another process taking the pipe, and a service that is not
 * LocalSystem.
 */
#include "desktop_protocol/worker_channel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "desktop_protocol/worker_test_support.hpp"
#include "machine_store/test_machine.hpp"

namespace zelvo::desktop_protocol {
namespace {

using testing::Answer;
using testing::ScriptedWorker;

const std::string kSession = "0b6ec1e8-5f0e-4f4b-9a57-2b1e3c7d9f10";

// A reply of exactly `size` bytes that decodes (a frame whose image text fills it).
std::string frame_reply_of_size(std::size_t size) {
  // The head and tail are fixed and the middle is filled with 'A' to reach `size`. For 1,810,001
  // the filler is 1,810,001 minus the head length minus 3. `size` must be at least head plus tail.
  const std::string head =
      R"({"frame":{"display_id":"d","stream_generation":"g","width":1,"height":1,"timestamp_ms":1,"jpeg_base64":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

class Exchange : public ::testing::Test {
 protected:
  // A session over a real pipe whose client end `script` serves.
  std::unique_ptr<WorkerSession> session_with(ScriptedWorker::Script script, Clock& clock) {
    // The server end goes to the session, and its default ProcessHandle means close_worker waits
    // for no process; the client end goes to the scripted worker.
    auto pair = testing::make_pipe_pair();
    EXPECT_TRUE(pair);
    if (!pair) return nullptr;
    worker_ = std::make_unique<ScriptedWorker>(std::move(pair->client), std::move(script));
    return std::make_unique<WorkerSession>(kSession, std::move(pair->server),
                                           platform::ProcessHandle(), clock);
  }

  machine_store::testing::TestMachine root_;
  std::unique_ptr<ScriptedWorker> worker_;
};

TEST_F(Exchange, FaultyWorkersGetTheirCodeAndBreakTheSession) {
  struct Case {
    const char* what;
    ScriptedWorker::Script script;
    std::string_view code;
  };
  // Three cases fail at decode or size, and one fails at the transport.
  const Case cases[] = {
      {"garbage", [](auto&) { return testing::reply("not json"); },
       code::service_worker_protocol_invalid},
      {"a reply with trailing characters", [](auto&) { return testing::reply("{} {}"); },
       code::service_worker_protocol_invalid},
      {"a reply of 1810001 bytes",
       [](auto&) { return testing::reply(frame_reply_of_size(kMaxMessageBytes + 1)); },
       code::service_worker_protocol_invalid},
      {"the pipe closed",
       [](auto&) {
         // No messages, and the pipe closed, per the case's name.
         return Answer{{}, true};
       },
       code::service_worker_unavailable},
  };
  // The first exchange must fail with the case's code and break the session; the second must fail
  // with unavailable while the worker still counts one request, proving nothing more was written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = session_with(c.script, real_clock());
    ASSERT_TRUE(session);
    const auto r = exchange(*session, request::Displays{kSession});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_TRUE(session->broken());
    const auto again = exchange(*session, request::Displays{kSession});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), code::service_worker_unavailable);
    EXPECT_EQ(worker_->requests().size(), 1u);
    // The session is dropped before its scripted worker, so each case starts on a fresh pair.
    session.reset();
    worker_.reset();
  }
}

// The largest allowed reply is read three times over the same buffer, and the session stays
// usable.
TEST_F(Exchange, ReplyOfTheLargestSizeIsRead) {
  const std::string big = frame_reply_of_size(kMaxMessageBytes);
  auto session = session_with([&big](auto&) { return testing::reply(big); }, real_clock());
  ASSERT_TRUE(session);
  for (int i = 0; i < 3; ++i) {
    const auto r = exchange(*session, request::Frame{kSession, i == 0});
    ASSERT_TRUE(r) << r.error().code();
    ASSERT_TRUE((*r)->frame);
    // Over 1,800,000 because only the fixed head and tail are taken out of 1,810,000.
    EXPECT_GT((*r)->frame->jpeg_base64.size(), 1'800'000u);
    const std::string_view image = (*r)->frame->jpeg_base64;
    EXPECT_EQ(image.find_first_not_of('A'), std::string_view::npos);
  }
  EXPECT_FALSE(session->broken());
  const auto requests = worker_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0],
            R"({"kind":"frame","session_id":")" + kSession + R"(","force_keyframe":true})");

  // The image text views the reply buffer; closing releases both, leaving no frame behind.
  const auto last = exchange(*session, request::Frame{kSession, false});
  ASSERT_TRUE(last && (*last)->frame);
  EXPECT_TRUE((*last)->frame->jpeg_base64.borrowed());
  close_worker(*session);
  // `last` points at the session's reply object, which close_worker has cleared, so no frame
  // remains.
  EXPECT_FALSE((*last)->frame);
}

TEST_F(Exchange, RequestsOfTheLargestSizeAreRefusedBeforeWriting) {
  auto session = session_with([](auto&) { return testing::reply("{}"); }, real_clock());
  ASSERT_TRUE(session);
  // "text" of n bytes makes a request of n + overhead bytes: find the overhead first.
  std::string probe;
  // An empty text gives the fixed overhead, so a text of kMaxMessageBytes minus overhead makes a
  // request of exactly the limit.
  encode_request(request::Input{kSession, TextInput{""}, std::nullopt, std::nullopt}, probe);
  const std::size_t overhead = probe.size();
  EXPECT_TRUE(exchange(
      *session, request::Input{kSession, TextInput{std::string(kMaxMessageBytes - overhead, 'a')},
                               std::nullopt, std::nullopt}));
  const auto r = exchange(
      *session,
      request::Input{kSession, TextInput{std::string(kMaxMessageBytes + 1 - overhead, 'a')},
                     std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::service_worker_protocol_invalid);
  // Only the request of exactly the limit reached the worker.
  EXPECT_EQ(worker_->requests().size(), 1u);
}

TEST_F(Exchange, ReplyTimeOutBreaksTheSessionAndLaterExchangesDoNotWrite) {
  // The test holds the worker's end itself and never answers.
  auto pair = testing::make_pipe_pair();
  ASSERT_TRUE(pair);
  // The test clock lets the time-out be measured in clock time rather than wall time.
  TestClock clock;
  WorkerSession session(kSession, std::move(pair->server), platform::ProcessHandle(), clock);
  const Instant start = clock.now();
  const auto r = exchange(session, request::Displays{kSession});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::service_worker_unavailable);
  EXPECT_GE(clock.now() - start, kReplyTimeout);
  // The upper bound checks that the poll loop stops within a few polls after the deadline.
  EXPECT_LT(clock.now() - start, kReplyTimeout + std::chrono::milliseconds(10));
  const auto again = exchange(session, request::Displays{kSession});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), code::service_worker_unavailable);
  // Exactly the first request reached the worker.
  std::vector<char> buffer(256);
  // One displays request of exactly that length was waiting, and the zero peek below shows nothing
  // followed it.
  EXPECT_EQ(platform::read_pipe_message(pair->client, buffer).value_or(0),
            (R"({"kind":"displays","session_id":")" + kSession + R"("})").size());
  EXPECT_EQ(platform::peek_named_pipe(pair->client), 0u);
}

TEST_F(Exchange, SecondMessageBehindTheReplyBreaksTheSession) {
  // The worker answers a single request with two messages.
  auto session = session_with([](auto&) { return Answer{{"{}", "{}"}, false}; }, real_clock());
  ASSERT_TRUE(session);
  // The second message is seen behind the reply, or at the latest before the next request.
  auto r = exchange(*session, request::Displays{kSession});
  // Up to 2000 retries allow for the second message arriving after the check behind the first
  // reply; the next request's unasked check must then refuse it.
  for (int i = 0; r && i < 2000; ++i) {
    std::this_thread::yield();
    r = exchange(*session, request::Displays{kSession});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::service_worker_protocol_invalid);
  EXPECT_TRUE(session->broken());
}

TEST_F(Exchange, UnaskedMessageIsRefusedBeforeTheNextRequest) {
  auto pair = testing::make_pipe_pair();
  ASSERT_TRUE(pair);
  // The message is queued before the session exists, so it is waiting when the first exchange
  // starts.
  ASSERT_EQ(platform::write_pipe_message(pair->client, "{}"), 2u);
  WorkerSession session(kSession, std::move(pair->server), platform::ProcessHandle(), real_clock());
  const auto r = exchange(session, request::Displays{kSession});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::service_worker_protocol_invalid);
  std::vector<char> buffer(64);
  EXPECT_EQ(platform::read_pipe_message(pair->client, buffer), std::nullopt);  // nothing written
}

// ---- Starting real worker processes ----

class StartWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto program_files = root_.root() / "Program Files";
    std::filesystem::create_directories(program_files / "Zelvo");
    app_ = program_files / "Zelvo" / "zelvo-desktop.exe";
    // The fake worker stands in for the desktop application at the install path the check accepts.
    std::filesystem::copy_file(ZELVO_BINARY_DIR "/apps/host/zelvo_fake_desktop_worker", app_);
    ::setenv("ProgramFiles", program_files.c_str(), 1);
    ::unsetenv("ProgramFiles(x86)");
  }
  // ZELVO_FAKE_WORKER selects the fake worker's behaviour ("ignore_stop", "never", "late") and is
  // cleared after each test.
  void TearDown() override {
    ::unsetenv("ProgramFiles");
    ::unsetenv("ZELVO_FAKE_WORKER");
  }

  // What the started worker wrote: its pid, argv and session variable.
  std::vector<std::string> launch() const {
    std::ifstream in(root_.root() / "worker-launch.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static bool process_gone(const std::string& pid) {
    // Signal 0 only probes; ESRCH means no process has that pid.
    return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH;
  }

  machine_store::testing::TestMachine root_;
  std::filesystem::path app_;
};

TEST_F(StartWorker, RefusedBeforeAnythingIsStarted) {
  struct Case {
    std::filesystem::path app;
    std::string session;
    std::uint32_t console;
    std::string_view code;
  };
  const std::filesystem::path outside = root_.root() / "elsewhere" / "zelvo-desktop.exe";
  std::filesystem::create_directories(outside.parent_path());
  std::filesystem::copy_file(app_, outside);
  // The cases are the no-console value, console zero, a non-UUID id, an empty id, a copy outside
  // the install directory and a missing file there.
  const Case cases[] = {
      {app_, kSession, 0xFFFFFFFF, code::service_worker_session_invalid},
      {app_, kSession, 0, code::service_worker_session_invalid},
      {app_, "not-a-uuid", 1, code::service_worker_session_invalid},
      {app_, "", 1, code::service_worker_session_invalid},
      {outside, kSession, 1, code::service_worker_protected_install_required},
      {root_.root() / "Program Files" / "Zelvo" / "missing.exe", kSession, 1,
       code::service_worker_protected_install_required},
  };
  for (const auto& c : cases) {
    const auto r = start_worker(c.app, c.session, c.console, real_clock());
    ASSERT_FALSE(r) << c.app << " " << c.session << " " << c.console;
    EXPECT_EQ(r.error(), c.code);
  }
  // No launch record means none of the refused calls started a process.
  EXPECT_FALSE(std::filesystem::exists(root_.root() / "worker-launch.txt"));
}

TEST_F(StartWorker, StartsInTheConsoleSessionExchangesAndStops) {
  const std::string session_braced = "{" + kSession + "}";
  // The braced id must be accepted and reach the worker unchanged.
  auto started = start_worker(app_, session_braced, 3, real_clock());
  ASSERT_TRUE(started) << started.error().code();
  auto& session = **started;
  const auto lines = launch();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], std::to_string(session.worker_process_id()));
  EXPECT_EQ(lines[1], app_.string());
  EXPECT_EQ(lines[2], "--service-desktop-worker");
  EXPECT_TRUE(lines[3].starts_with(kWorkerPipePrefix));
  EXPECT_TRUE(Uuid::parse(lines[3].substr(kWorkerPipePrefix.size())));
  EXPECT_EQ(lines[4], std::to_string(::getpid()));
  EXPECT_EQ(lines[5], session_braced);
  EXPECT_EQ(lines[6], "3");
  EXPECT_EQ(lines[7], "3");  // the session the worker's token was moved into
  // The pipe is LocalSystem's alone.
  struct stat st {};
  // `substr(9)` strips the leading `\\.\pipe\` to get the socket file the simulated machine
  // creates for the pipe.
  const auto socket_file = root_.root() / "system" / "pipes" / lines[3].substr(9);
  ASSERT_EQ(::stat(socket_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The pipe must be owned by uid 0 with mode 0600.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto displays = exchange(session, request::Displays{session.session_id()});
  ASSERT_TRUE(displays) << displays.error().code();
  ASSERT_TRUE((*displays)->displays);
  EXPECT_EQ((*displays)->displays->size(), 2u);

  const Instant before = real_clock().now();
  close_worker(session);
  EXPECT_LT(real_clock().now() - before, kStopGrace);  // it ended on "stop"
  EXPECT_TRUE(process_gone(lines[0]));
  // Releasing the pipe handle removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(socket_file));
}

TEST_F(StartWorker, WorkerThatIgnoresStopIsEndedAfterTheGrace) {
  ::setenv("ZELVO_FAKE_WORKER", "ignore_stop", 1);
  // "ignore_stop" keeps the worker running after "stop", so close_worker must wait the whole grace
  // and then terminate it.
  auto started = start_worker(app_, kSession, 1, real_clock());
  ASSERT_TRUE(started) << started.error().code();
  const Instant before = real_clock().now();
  close_worker(**started);
  EXPECT_GE(real_clock().now() - before, kStopGrace);
  EXPECT_TRUE(process_gone(launch().at(0)));
}

TEST_F(StartWorker, WorkerThatNeverConnectsIsEnded) {
  ::setenv("ZELVO_FAKE_WORKER", "never", 1);
  const Instant before = real_clock().now();
  const auto r = start_worker(app_, kSession, 1, real_clock());
  const Duration took = real_clock().now() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::service_worker_unavailable);
  EXPECT_GE(took, kConnectTimeout + kStopGrace);
  EXPECT_TRUE(process_gone(launch().at(0)));
}

TEST_F(StartWorker, ImpostorThatConnectsFirstIsRefusedAndTheWorkerEnded) {
  ::setenv("ZELVO_FAKE_WORKER", "late", 1);
  std::atomic<bool> impostor_connected{false};
  // Scans the simulated pipe directory for the service's pipe and connects as soon as one appears.
  std::thread impostor([&] {
    const auto pipes = root_.root() / "system" / "pipes";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(pipes, ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("zelvo-desktop-service-")) continue;
        auto client = platform::open_named_pipe("\\\\.\\pipe\\" + name, 1024);
        if (!client) continue;
        impostor_connected.store(true);
        // Stay connected until the service gives up on this pipe.
        while (platform::peek_named_pipe(*client).value_or(1) == 0 &&
               std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto r = start_worker(app_, kSession, 1, real_clock());
  impostor.join();
  ASSERT_TRUE(impostor_connected.load());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::service_worker_identity_invalid);
  EXPECT_TRUE(process_gone(launch().at(0)));
}

TEST_F(StartWorker, ServiceThatIsNotLocalSystemIsRefused) {
  // The check runs in a child that drops to an ordinary user; its exit status tells the code.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::chmod(root_.root().c_str(), 0755);  // an ordinary user must see the install directory
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const auto r = start_worker(app_, kSession, 1, real_clock());
    ::_exit(!r && r.error() == code::service_worker_identity_invalid ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refusal must come before any worker was launched.
  EXPECT_FALSE(std::filesystem::exists(root_.root() / "worker-launch.txt"));
}

}  // namespace
}  // namespace zelvo::desktop_protocol
