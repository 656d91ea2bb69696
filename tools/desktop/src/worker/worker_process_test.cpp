// The real zelvo-desktop.exe in worker mode against a pipe served by the test, the way the host
// service drives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "worker/jpeg.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::desktop {
namespace {

// The executable is run from the build tree, whose directory is spliced into the path at compile
// time.
const std::string kExe = ZELVO_BINARY_DIR "/tools/desktop/zelvo-desktop.exe";
const std::string kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kGeneration = "0b1c2d3e-4f50-4a61-8b72-c3d4e5f60718";
// Same value as kMaxMessage, used here for the peer's side of the pipe.
constexpr std::size_t kMax = 1'810'000;
// Each wait for the worker, its connection or a reply gives up after 5 seconds, longer than the
// worker's 3-second connect timeout.
constexpr int kWaitMs = 5000;

// Owns one file descriptor and closes it on reset or destruction; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A started process, ended and reaped on every path out of a test.
class Child {
 public:
  // The child copies the arguments into writable strings because execv takes char* entries;
  // argv[0] is the executable path and the list ends with a null pointer. If execv returns, the
  // child exits with 98 without running the parent's cleanup.
  explicit Child(const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> copy = args;
      std::vector<char*> argv{const_cast<char*>(kExe.c_str())};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kExe.c_str(), argv.data());
      ::_exit(98);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not yet waited to completion is killed and reaped, so no test leaves a worker running.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or nullopt when the process has not ended within `ms`.
  std::optional<int> wait(int ms = kWaitMs) {
    if (status_) return status_;
    // A pidfd becomes readable when the process exits, which lets poll bound the wait by `ms`
    // before waitpid collects the status.
    const Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    pollfd p{handle.get(), POLLIN, 0};
    if (handle.get() < 0 || ::poll(&p, 1, ms) != 1) return std::nullopt;
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_)
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Both socket buffers are forced to twice the largest message plus 64 KiB, so a message of up to
// kMax bytes fits in one packet in either direction.
void size_buffers(int fd) {
  const int size = static_cast<int>(kMax * 2 + 65536);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zdw-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp_ = pattern;
    use_root(temp_);
    // A fresh version-4 UUID after the prefix, in the form the worker's argument check requires.
    pipe_name_ = "zelvo-desktop-service-" + Uuid::generate_v4().to_string();
  }
  void TearDown() override {
    conn_.reset();
    listener_.reset();
    std::filesystem::remove_all(temp_);
  }
  // ZELVO_MACHINE_ROOT is inherited by the child; the listening socket is placed in system/pipes
  // under it, and the worker's input log lands under the same root.
  void use_root(const std::filesystem::path& root) {
    root_ = root;
    std::filesystem::create_directories(root_ / "system" / "pipes");
    ::setenv("ZELVO_MACHINE_ROOT", root_.c_str(), 1);
  }

  std::vector<std::string> worker_args(pid_t service_pid = ::getpid()) const {
    return {"--service-desktop-worker", R"(\\.\pipe\)" + pipe_name_, std::to_string(service_pid),
            kSession, "1"};
  }

  // Starts the worker first and creates the pipe afterwards, as a slow service might.
  void start_worker(pid_t service_pid = ::getpid()) {
    // The child starts before the socket exists, so the worker's connect has to wait for the
    // listener to appear.
    child_.emplace(worker_args(service_pid));
    // SOCK_SEQPACKET keeps message boundaries, so each send is one request and each recv one whole
    // reply.
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener_.get(), 0);
    size_buffers(listener_.get());
    // Bound through a handle of the pipes directory, so that any root length fits an address.
    const Fd dir(::open((root_ / "system" / "pipes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The /proc/self/fd path stays short however long the root is; ClosedPipeEndsTheWorker relies
    // on this with a root extended by a 100-character directory name.
    const std::string path = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + pipe_name_;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 1), 0);
    pollfd p{listener_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1) << "the worker did not connect";
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn_.get(), 0);
    size_buffers(conn_.get());
  }

  // One request, one reply (raw text; empty when none came).
  std::string exchange_raw(const std::string& request) {
    EXPECT_EQ(::send(conn_.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd p{conn_.get(), POLLIN, 0};
    // No reply within 5 seconds yields an empty string, which exchange then fails to parse.
    if (::poll(&p, 1, kWaitMs) != 1) return {};
    // One byte over kMax, so a reply above the limit would show as a length over kMax instead of
    // fitting exactly.
    std::string buf(kMax + 1, '\0');
    const ssize_t n = ::recv(conn_.get(), buf.data(), buf.size(), 0);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, static_cast<ssize_t>(kMax));
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  json::Object exchange(const std::string& request) {
    const std::string text = exchange_raw(request);
    const auto value = json::parse_strict(text);
    EXPECT_TRUE(value && value->is_object()) << "reply: " << text;
    return value && value->is_object() ? value->get_object() : json::Object();
  }
  static std::string error_of(const json::Object& reply) {
    const auto* e = reply.if_contains("error");
    return e && e->is_string() ? std::string(e->get_string()) : std::string();
  }
  static std::string req(const std::string& kind, const std::string& rest = "") {
    return R"({"kind":")" + kind + R"(","session_id":")" + kSession + "\"" + rest + "}";
  }

  std::filesystem::path temp_;
  std::filesystem::path root_;
  std::string pipe_name_;
  std::optional<Child> child_;
  Fd listener_;
  Fd conn_;
};

TEST_F(WorkerProcessTest, ServesASessionAndEndsOnStop) {
  start_worker();
  // The renew comes first; without it every later request would be refused as expired.
  EXPECT_EQ(error_of(exchange(req("renew", R"(,"lease_ms":10000,"input_allowed":true)"))), "");

  // The displays: exactly one primary, all seven members each.
  const auto displays = exchange(req("displays"));
  EXPECT_TRUE(displays.at("error").is_null());
  EXPECT_TRUE(displays.at("frame").is_null());
  // Each display has seven members and exactly one is primary; the first is written out in full to
  // fix both its values and its member order.
  const auto& list = displays.at("displays").as_array();
  ASSERT_GE(list.size(), 2u);
  std::string primary;
  int primaries = 0;
  for (const auto& d : list) {
    ASSERT_EQ(d.as_object().size(), 7u);
    if (d.at("is_primary") == true) {
      ++primaries;
      primary = std::string(d.at("id").as_string());
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(json::write(list[0], json::KeyOrder::as_stored),
            R"({"id":"\\\\.\\DISPLAY1","name":"Zelvo test display 1","left":0,"top":0,)"
            R"("width":1280,"height":720,"is_primary":true})");

  // The primary id is re-quoted into JSON with its escapes, for splicing into requests and
  // comparing with log lines.
  std::string id_json;
  json::append_quoted(id_json, primary);
  EXPECT_EQ(
      error_of(exchange(req("display", R"(,"display_id":)" + id_json + R"(,"stream_generation":")" +
                                           kGeneration + "\""))),
      "");
  // fps 0: the pattern holds still, so only input and forced key frames change it.
  EXPECT_EQ(error_of(exchange(req("profile", R"(,"max_width":0,"quality":70,"fps":0,)"
                                             R"("show_cursor":true,"display_id":)" +
                                                 id_json + R"(,"stream_generation":")" +
                                                 kGeneration + "\""))),
            "");

  struct Step {
    std::string request;
    bool keyframe, unchanged;
  } steps[] = {
      {req("frame", R"(,"force_keyframe":false)"), true, false},  // first after the selection
      {req("frame", R"(,"force_keyframe":false)"), false, true},  // nothing moved
      {req("frame", R"(,"force_keyframe":true)"), true, false},   // forced
      {req("input", R"(,"event":{"MouseMove":{"x":0.25,"y":0.5}},"display_id":)" + id_json +
                        R"(,"stream_generation":")" + kGeneration + "\""),
       false, false},
      {req("input", R"(,"event":{"TextInput":{"text":"hi \"there\""}},"display_id":null,)"
                    R"("stream_generation":null)"),
       false, false},
      {req("frame", R"(,"force_keyframe":false)"), false, false},  // input moved it
  };
  // Only frame requests are checked further; input requests never contain the quoted text "frame",
  // so the search skips them.
  for (const auto& step : steps) {
    const auto reply = exchange(step.request);
    EXPECT_EQ(error_of(reply), "") << step.request;
    if (step.request.find("\"frame\"") == std::string::npos) continue;
    const auto& f = reply.at("frame").as_object();
    EXPECT_EQ(f.at("display_id"), json::Value(primary));
    EXPECT_EQ(f.at("stream_generation"), json::Value(kGeneration));
    EXPECT_EQ(f.at("keyframe"), step.keyframe) << step.request;
    EXPECT_EQ(f.at("unchanged"), step.unchanged) << step.request;
    EXPECT_TRUE(f.at("timestamp_ms").is_uint64() || f.at("timestamp_ms").is_int64());
    // An unchanged frame has no image to decode; the others are full size because max_width is 0.
    if (step.unchanged) continue;
    const auto jpeg = base64_decode(f.at("jpeg_base64").as_string());
    ASSERT_TRUE(jpeg);
    const auto image = decode_jpeg(*jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1280u);
    EXPECT_EQ(image->height, 720u);
    EXPECT_EQ(f.at("width"), 1280u);
    EXPECT_EQ(f.at("height"), 720u);
  }

  // Every applied event is one line of the input log.
  std::ifstream log(root_ / "desktop" / "input.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // Both inputs were applied, so the log has two lines; the second was sent with null tags and
  // still names the selected display.
  ASSERT_EQ(lines.size(), 2u);
  const std::string tail =
      R"(,"session_id":")" + kSession + R"(","stream_generation":")" + kGeneration + "\"}";
  EXPECT_EQ(lines[0],
            R"({"display_id":)" + id_json + R"(,"event":{"MouseMove":{"x":0.25,"y":0.5}})" + tail);
  EXPECT_EQ(lines[1], R"({"display_id":)" + id_json +
                          R"(,"event":{"TextInput":{"text":"hi \"there\""}})" + tail);

  EXPECT_EQ(error_of(exchange(req("release"))), "");
  EXPECT_EQ(error_of(exchange(req("frame", R"(,"force_keyframe":false)"))), "");
  EXPECT_EQ(error_of(exchange(req("stop"))), "");
  // Stop ends the worker right after its reply, with status 0.
  EXPECT_EQ(child_->wait(), 0);
}

TEST_F(WorkerProcessTest, BadRequestsGetAnErrorReplyAndTheWorkerGoesOn) {
  start_worker();
  struct Case {
    std::string request;
    std::string code;
  } cases[] = {
      {req("frame", R"(,"force_keyframe":false)"), "service_worker_session_expired"},
      {"{\"kind\":", "service_worker_protocol_invalid"},
      {std::string(kMax + 1, ' '), "service_worker_protocol_invalid"},
      {req("renew", R"(,"lease_ms":10000,"input_allowed":true)"), ""},
      {std::string(kMax - 20, ' ') + req("displays"), "service_worker_protocol_invalid"},
      {req("displays"), ""},
  };
  // The first frame fails only for the missing lease; kMax + 1 spaces exceed the limit and get the
  // fixed oversized reply, as does the padded displays request at kMax - 20 + 71 bytes. The worker
  // answers each and keeps serving, as the later renew and displays show.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(exchange(c.request)), c.code) << c.request.substr(0, 40);
  // The largest message is still read whole: trailing spaces around a valid request.
  std::string largest = req("displays");
  largest.resize(kMax, ' ');
  EXPECT_EQ(error_of(exchange(largest)), "");
}

TEST_F(WorkerProcessTest, ClosedPipeEndsTheWorker) {
  // A machine root whose pipe path does not fit a socket address.
  use_root(temp_ / std::string(100, 'r'));
  start_worker();
  EXPECT_EQ(error_of(exchange(req("renew", R"(,"lease_ms":10000,"input_allowed":true)"))), "");
  // Closing the test's end makes the worker's next read see a closed pipe, and it exits 0.
  conn_.reset();
  EXPECT_EQ(child_->wait(), 0);
}

TEST_F(WorkerProcessTest, RefusesAPipeServedByAnotherProcess) {
  // This test process serves the socket, but the worker is given the parent's id, so the identity
  // check fails and it exits 1.
  start_worker(::getppid());
  EXPECT_EQ(child_->wait(), 1);
}

TEST_F(WorkerProcessTest, BadArgumentsExitNonZero) {
  const std::string pipe = R"(\\.\pipe\)" + pipe_name_;
  const std::string pid = std::to_string(::getpid());
  // Cases include missing and extra arguments, a pipe name without the prefix or with a non-UUID
  // tail, process ids 0, negative and 11 digits long, a non-UUID session, console ids 0,
  // 4294967295 and "+1", and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--service-desktop-worker"},
      {"--service-desktop-worker", pipe, pid, kSession},
      {"--service-desktop-worker", pipe, pid, kSession, "1", "extra"},
      {"--service-desktop-worker", R"(\\.\pipe\other)", pid, kSession, "1"},
      {"--service-desktop-worker", R"(\\.\pipe\zelvo-desktop-service-../x)", pid, kSession, "1"},
      {"--service-desktop-worker", pipe, "0", kSession, "1"},
      {"--service-desktop-worker", pipe, "-5", kSession, "1"},
      {"--service-desktop-worker", pipe, "99999999999", kSession, "1"},
      {"--service-desktop-worker", pipe, pid, "not-a-uuid", "1"},
      {"--service-desktop-worker", pipe, pid, kSession, "0"},
      {"--service-desktop-worker", pipe, pid, kSession, "4294967295"},
      {"--service-desktop-worker", pipe, pid, kSession, "+1"},
      {"--unknown-mode"},
  };
  for (const auto& args : cases) {
    Child child(args);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0) << ::testing::PrintToString(args);
  }
}

TEST_F(WorkerProcessTest, NoPipeWithinThreeSecondsEndsTheWorker) {
  // No socket is ever created, so the worker's 3-second connect timeout runs out within the
  // 5-second wait and it exits 1.
  Child child(worker_args());
  EXPECT_EQ(child.wait(), 1);
}

}  // namespace
}  // namespace zelvo::desktop
