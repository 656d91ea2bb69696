/*
 * Runs a single-threaded service control manager as root. It holds an exclusive lock file in the
 * service database folder, listens on a SOCK_SEQPACKET socket there, and serves one JSON request
 * per client connection: start, control, shutdown or advance. Each started service is forked with
 * a control and a status socketpair on fixed descriptors. Its status reports update the service's
 * database record, and a process that ends without reporting stopped counts as a failure whose
 * recovery actions may schedule a restart. All work happens in loop_once: it polls the socket, a
 * signalfd, the parent's pidfd, each client and three descriptors per process, then fires timers.
 * ask_service_manager is the client end of the same protocol.
 */
#include "platform/posix/service_control_manager.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "platform/posix/machine.hpp"
#include "platform/posix/service_channel.hpp"
#include "platform/posix/service_database.hpp"
#include "platform/process_control.hpp"

extern char** environ;

namespace zelvo::platform::posix {

namespace {

// Win32 error given to starts, including queued starts, once shutdown has begun.
constexpr std::uint32_t kErrorShutdownInProgress = 1115;

// How long a started process has to connect its dispatcher, a handler to answer a control, and a
// process that reported stopped to end before a waiting start ends it.
constexpr Duration kConnectDeadline = seconds(30);
// These three deadlines run on clock_. Under a test clock they pass only through advance requests,
// because poll_timeout_ms ignores them there.
constexpr Duration kControlDeadline = seconds(30);
constexpr Duration kOldProcessDeadline = seconds(30);
// The manager's own shutdown, in real time whatever its clock.
constexpr Duration kShutdownWait = seconds(20);
// A client must send its request this soon after connecting (real time).
constexpr Duration kRequestWait = seconds(5);
// accept_clients stops at this many entries. Further connections wait in the listen backlog until
// answered entries are erased.
constexpr std::size_t kMaxClients = 64;
// Largest request read in one recv. A longer datagram shows up through MSG_TRUNC as a length above
// this and is refused.
constexpr std::size_t kMaxMessage = 64 * 1024;
// A reset_period_s equal to this means the failure count never resets.
constexpr std::uint32_t kInfiniteResetPeriod = 0xFFFFFFFF;

// Service keys are these lowered names, so "Spooler" and "spooler" reach the same record and the
// same process.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The manager socket, reached through the folder's descriptor so a long machine root still fits.
sockaddr_un manager_address(int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Going through /proc/self/fd keeps the path short whatever the folder's real location. For
  // example, descriptor 7 gives "/proc/self/fd/7/" followed by the socket name. The terminating
  // zero comes from the value-initialised struct.
  const std::string path =
      "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(kManagerSocket);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Turns the child's errno from chdir, dup2 or execve into the Win32 error sent to the requester.
// Any errno not listed, such as E2BIG, is reported as a request timeout.
std::uint32_t exec_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOEXEC:
      return kErrorBadExeFormat;
    default:
      return kErrorServiceRequestTimeout;
  }
}

// Calls the pidfd_open system call directly. It returns -1 on failure, which UniqueFd treats as
// invalid.
int pidfd_open_compat(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A descriptor moved above the ones a service process is handed, so the child's dup2 onto 3 and 4
// never meets one of them.
UniqueFd above_channel_fds(UniqueFd fd) {
  // A descriptor already above kServiceStatusFd is returned as is. Otherwise it is duplicated,
  // close-on-exec, to the lowest free number above it, and the original closes with the argument.
  // A failed duplicate yields an invalid descriptor, which spawn checks.
  if (!fd.valid() || fd.get() > kServiceStatusFd) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kServiceStatusFd + 1));
}

// One accepted connection, answered at most once. reply closes fd, and loop_once erases any entry
// whose fd is no longer valid.
struct Client {
  enum class Wait {
    request,       // connected, request not read yet
    start,         // the service process was started; waiting for its dispatcher
    start_queued,  // waiting for the service's previous process to end first
    control,       // a control was sent; waiting for the handler's answer
    shutdown,      // waiting for the manager to end
  };
  UniqueFd fd;
  Wait wait = Wait::request;
  std::string key;
  // For Wait::control: the number the control_done message must carry in value[1].
  std::uint32_t sequence = 0;
  // On clock_. It is set only for the start and control waits; run_timers times out a client at
  // it.
  Instant deadline{};
  // On the real clock, for the kRequestWait check in loop_once.
  Instant accepted{};
};

// One forked service process. pidfd is reset once the process is reaped, and loop_once then erases
// the entry. control and status are the manager's ends of the two socketpairs.
struct Process {
  std::string key;
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd control;
  UniqueFd status;
  bool connected = false;
  // Set once a stopped status was recorded. After that, further status reports are refused,
  // controls answer not active, and the process ending is not a failure.
  bool reported_stopped = false;
  Instant connect_deadline{};
  // Set when a start is queued behind this process. run_timers kills the process once this time
  // passes.
  std::optional<Instant> kill_at;
};

// Failure history per service key, kept across processes. restart_at is a pending automatic
// restart on clock_.
struct Failures {
  std::uint32_t count = 0;
  std::optional<Instant> last;
  std::optional<Instant> restart_at;
};

class Manager {
 public:
  // test_clock is non-null only when clock is that test clock. It is what makes advance requests
  // valid.
  Manager(ServiceDatabase database, UniqueFd lock, Clock& clock, TestClock* test_clock,
          const ServiceManagerOptions& options)
      : db_(std::move(database)),
        lock_(std::move(lock)),
        clock_(clock),
        test_clock_(test_clock),
        options_(options) {}

  int run();

 private:
  bool listen_socket();
  void boot();
  void loop_once();
  int poll_timeout_ms() const;

  void accept_clients();
  void handle_request(Client& client);
  void reply(Client& client, std::uint32_t error, const ServiceStatus* status = nullptr);

  // A start: from a client (may be null for restarts and automatic starts).
  void start(Client* client, const std::string& key);
  // Returns kErrorSuccess once the child has exec'd and is tracked, or else the Win32 error for
  // the requester.
  std::uint32_t spawn(const ServiceRecord& record);
  void control(Client& client, const std::string& key, std::uint32_t code);

  void drain_status(Process& process);
  void drain_control(Process& process);
  void on_status(Process& process, const ChannelMessage& message);
  void process_ended(Process& process);
  void record_failure(const std::string& key, const ServiceRecord& record);
  void run_timers();

  void begin_shutdown();
  void finish_shutdown();

  // Only processes not yet reaped are found.
  Process* live_process(const std::string& key);
  bool update_record(const std::string& key, const std::function<void(ServiceRecord&)>& change,
                     bool remove_if_pending = false);

  ServiceDatabase db_;
  UniqueFd lock_;
  Clock& clock_;
  TestClock* test_clock_;
  ServiceManagerOptions options_;
  UniqueFd listen_;
  UniqueFd signals_;
  UniqueFd parent_;
  // std::list keeps references to entries valid while others are appended during handling, as
  // start does from inside the client loop.
  std::list<Client> clients_;
  std::list<Process> processes_;
  std::map<std::string, Failures> failures_;
  // Shared by client controls and the stop controls sent at shutdown, so no two sends share a
  // number.
  std::uint32_t next_sequence_ = 1;
  bool shutting_down_ = false;
  bool done_ = false;
  // On the real clock, so a test clock cannot hold shutdown open.
  Instant shutdown_deadline_{};
};

bool Manager::listen_socket() {
  const std::string name(kManagerSocket);
  // We hold the manager lock: whatever socket file is there was left by an ended manager.
  ::unlinkat(db_.directory(), name.c_str(), 0);
  // Non-blocking, so the accept4 loop ends with EAGAIN once the backlog is empty.
  listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listen_.valid()) return false;
  const sockaddr_un addr = manager_address(db_.directory());
  // No access until the mode is set; the socket file takes the socket's mode, not the umask.
  if (::fchmod(listen_.get(), 0) != 0 ||
      ::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fchmodat(db_.directory(), name.c_str(), 0600, 0) != 0 || ::listen(listen_.get(), 16) != 0)
    return false;
  return true;
}

// Reads, changes and writes one record under the database lock. It returns false without calling
// change when the lock cannot be taken, the read fails or the record is missing. With
// remove_if_pending, a record left delete-pending after the change is removed instead of written.
bool Manager::update_record(const std::string& key,
                            const std::function<void(ServiceRecord&)>& change,
                            bool remove_if_pending) {
  const auto lock = db_.lock();
  if (!lock.held()) return false;
  auto record = db_.read(key);
  if (!record || !*record) return false;
  change(**record);
  if (remove_if_pending && (*record)->delete_pending) return db_.remove(lock, key);
  return db_.write(lock, **record);
}

// Runs in two passes. The first resets every record to stopped and removes pending deletions, so
// the second pass finds only surviving records, and each is in the stopped state start requires.
void Manager::boot() {
  // A fresh boot: nothing runs, and services marked for deletion go.
  for (const auto& record : db_.read_all()) {
    const std::string key = lower(record.name);
    update_record(
        key,
        [](ServiceRecord& r) {
          r.status.current_state = kServiceStopped;
          r.status.controls_accepted = 0;
          r.status.check_point = 0;
          r.status.wait_hint = 0;
          r.status.process_id = 0;
        },
        true);
  }
  for (const auto& record : db_.read_all())
    if (record.start_type == kServiceAutoStart) start(nullptr, lower(record.name));
}

int Manager::run() {
  if (!listen_socket()) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals are blocked before the signalfd is made, so they queue for the loop instead of
  // ending the process.
  sigaddset(&set, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signals_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (options_.attached) {
    const pid_t parent = ::getppid();
    // The pidfd becomes readable when the parent exits. The getppid recheck catches a parent that
    // ended before pidfd_open, when this process has already been reparented.
    parent_.reset(pidfd_open_compat(parent));
    if (!parent_.valid() || ::getppid() != parent) return 1;  // the parent has gone already
  }
  boot();
  // Written after the socket listens and the auto-starts were tried, so whoever waits on this
  // descriptor can send requests at once.
  if (options_.ready_fd >= 0) {
    [[maybe_unused]] auto n = ::write(options_.ready_fd, "ready\n", 6);
    ::close(options_.ready_fd);
  }
  while (!done_) loop_once();
  return 0;
}

// Sleeps at most a second, less when a clock_ deadline comes sooner. With a test clock those
// deadlines are skipped, since that time moves only on advance. During shutdown the real-clock
// shutdown deadline also counts.
int Manager::poll_timeout_ms() const {
  Duration wait = seconds(1);
  const auto until = [&](Instant at) { wait = std::min(wait, at - clock_.now()); };
  if (!test_clock_) {
    for (const auto& [key, f] : failures_)
      if (f.restart_at) until(*f.restart_at);
    for (const auto& c : clients_)
      if (c.wait == Client::Wait::start || c.wait == Client::Wait::control) until(c.deadline);
    for (const auto& p : processes_) {
      if (!p.connected) until(p.connect_deadline);
      if (p.kill_at) until(*p.kill_at);
    }
  }
  if (shutting_down_) wait = std::min<Duration>(wait, shutdown_deadline_ - real_clock().now());
  // Rounds up, so a restart due in 250.3 ms waits 251 ms rather than waking early and spinning. A
  // deadline already past gives a negative wait, clamped to 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1000));
}

void Manager::loop_once() {
  // The poll set: [0] socket, [1] signals, [2] parent, then clients, then 3 per process.
  std::vector<pollfd> fds;
  fds.push_back({listen_.get(), POLLIN, 0});
  fds.push_back({signals_.get(), POLLIN, 0});
  // parent_ is -1 when not attached. poll ignores negative descriptors and leaves their revents at
  // 0.
  fds.push_back({parent_.get(), POLLIN, 0});
  for (const auto& c : clients_) fds.push_back({c.fd.get(), POLLIN, 0});
  for (const auto& p : processes_) {
    fds.push_back({p.pidfd.get(), POLLIN, 0});
    fds.push_back({p.status.get(), POLLIN, 0});
    fds.push_back({p.control.get(), POLLIN, 0});
  }
  const int n = ::poll(fds.data(), fds.size(), poll_timeout_ms());
  if (n < 0 && errno != EINTR) {
    begin_shutdown();
    return;
  }
  // POLLNVAL alone does not count, so a descriptor that is not open triggers no handling. POLLHUP
  // and POLLERR do count.
  const auto ready = [&](std::size_t i) { return n > 0 && (fds[i].revents & ~POLLNVAL) != 0; };

  if (ready(1)) {
    signalfd_siginfo info;
    // Reads every queued signal so the signalfd stops reporting readable. Any of SIGTERM, SIGINT
    // or SIGHUP begins shutdown.
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
    }
    begin_shutdown();
  }
  // The attached parent has exited.
  if (ready(2)) begin_shutdown();

  // Handling may add clients' processes to the lists; only those polled are looked at.
  const std::size_t polled_clients = clients_.size();
  const std::size_t polled_processes = processes_.size();
  std::size_t index = 3;
  auto client_it = clients_.begin();
  // index moves on for every polled client, ready or not, so it stays aligned with the entries
  // pushed into fds.
  for (std::size_t i = 0; i < polled_clients; ++i, ++index) {
    Client& client = *client_it++;
    if (!ready(index)) continue;
    if (client.wait == Client::Wait::request) {
      handle_request(client);
    } else {
      // A waiting client that hung up: drop it; a late answer goes nowhere.
      char byte;
      // A peek of 0 bytes means an orderly hangup. Pending data or EAGAIN leaves the client
      // waiting.
      if (::recv(client.fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) client.fd.reset();
    }
  }
  auto process_it = processes_.begin();
  for (std::size_t i = 0; i < polled_processes; ++i) {
    Process& p = *process_it++;
    // Status and control are drained before process_ended, and process_ended drains again. A final
    // stopped report sent just before exit is thus always seen first.
    const bool ended = ready(index++);
    if (ready(index++)) drain_status(p);
    if (ready(index++)) drain_control(p);
    if (ended) process_ended(p);
  }
  // Drops reaped processes. Erasing from a list invalidates no other entry.
  std::erase_if(processes_, [](const Process& p) { return !p.pidfd.valid(); });
  // Accepting after the loops keeps new clients out of this round's index walk; they are polled
  // next round.
  if (ready(0)) accept_clients();
  const auto now = real_clock().now();
  // Removes answered or hung-up clients, and clients that sent no request within kRequestWait of
  // real time.
  std::erase_if(clients_, [&](const Client& c) {
    return !c.fd.valid() || (c.wait == Client::Wait::request && now - c.accepted > kRequestWait);
  });
  run_timers();
  if (shutting_down_) {
    // Past the deadline, SIGKILL goes to every remaining process on each pass until all are
    // reaped.
    if (real_clock().now() >= shutdown_deadline_) {
      for (auto& p : processes_)
        ::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
    }
    if (processes_.empty()) finish_shutdown();
  }
}

// Each connection is added before its peer is checked. A non-root peer gets access denied, which
// closes fd, and loop_once erases the entry. The loop ends on the first accept failure, normally
// EAGAIN.
void Manager::accept_clients() {
  while (clients_.size() < kMaxClients) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    Client client;
    client.fd = std::move(fd);
    client.accepted = real_clock().now();
    clients_.push_back(std::move(client));
    // Only LocalSystem talks to the manager (the socket file is root's alone as well).
    if (::getsockopt(clients_.back().fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != 0)
      reply(clients_.back(), kErrorAccessDenied);
  }
}

// Sends {"error":N}, plus "status" when given, without blocking or checking the result. Resetting
// fd marks the client answered and prevents a second reply.
void Manager::reply(Client& client, std::uint32_t error, const ServiceStatus* status) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").uint64(error);
  if (status != nullptr) {
    w.key("status");
    write_service_status(w, *status);
  }
  w.end_object();
  ::send(client.fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  client.fd.reset();  // one request per connection
}

// With MSG_TRUNC, recv returns the whole datagram's length, so a 70000-byte request gives n above
// 65536 and is dropped unanswered. n of 0 is a hangup.
void Manager::handle_request(Client& client) {
  std::string text(kMaxMessage, '\0');
  const ssize_t n = ::recv(client.fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0 || static_cast<std::size_t>(n) > text.size()) {
    client.fd.reset();
    return;
  }
  text.resize(static_cast<std::size_t>(n));
  const auto value = json::parse_strict(text);
  // Each step carries the earlier failure forward, so bad JSON, a non-object value, or a missing
  // or non-string op all end in invalid parameter.
  const auto fields = value ? json::Fields::of(*value, "invalid") : fail("invalid");
  const auto op = fields ? fields->string("op") : fail("invalid");
  if (!op) return reply(client, kErrorInvalidParameter);

  if (*op == "start" || *op == "control") {
    const auto service = fields->string("service");
    if (!service) return reply(client, kErrorInvalidParameter);
    // start either replies now or leaves the client waiting for the dispatcher, a queued start or
    // a timeout.
    if (*op == "start") return start(&client, lower(*service));
    const auto code = fields->uint64("control");
    // The code must fit 32 bits; 4294967296, for example, is refused.
    if (!code || *code > 0xFFFFFFFFu) return reply(client, kErrorInvalidParameter);
    return control(client, lower(*service), static_cast<std::uint32_t>(*code));
  }
  if (*op == "shutdown") {
    // Answered only by finish_shutdown, once every process is reaped.
    client.wait = Client::Wait::shutdown;
    begin_shutdown();
    return;
  }
  if (*op == "advance") {
    const auto ms = fields->uint64("ms");
    // Valid only with a test clock. run_timers runs before the reply, so restarts and deadlines
    // due at the new time have fired when the client hears back.
    if (!ms || test_clock_ == nullptr) return reply(client, kErrorInvalidParameter);
    test_clock_->advance(milliseconds(*ms));
    run_timers();
    return reply(client, kErrorSuccess);
  }
  reply(client, kErrorInvalidParameter);
}

Process* Manager::live_process(const std::string& key) {
  for (auto& p : processes_)
    if (p.key == key && p.pidfd.valid()) return &p;
  return nullptr;
}

// Checks run in order: shutdown, read error, missing, delete-pending, disabled, not stopped. Only
// a record in the stopped state can start.
void Manager::start(Client* client, const std::string& key) {
  const auto answer = [&](std::uint32_t error) {
    if (client != nullptr) reply(*client, error);
  };
  if (shutting_down_) return answer(kErrorShutdownInProgress);
  const auto record = db_.read(key);
  if (!record) return answer(record.error());
  if (!*record) return answer(kErrorServiceDoesNotExist);
  const ServiceRecord& r = **record;
  if (r.delete_pending) return answer(kErrorServiceMarkedForDelete);
  if (r.start_type == kServiceDisabled) return answer(kErrorServiceDisabled);
  if (r.status.current_state != kServiceStopped) return answer(kErrorServiceAlreadyRunning);
  if (Process* old = live_process(key)) {
    // It has reported stopped and is still ending: start once it has, ending it if it takes long.
    if (client == nullptr) return;
    // Set only once, so later queued starts keep the first kill deadline.
    if (!old->kill_at) old->kill_at = clock_.now() + kOldProcessDeadline;
    client->wait = Client::Wait::start_queued;
    client->key = key;
    return;
  }
  if (const std::uint32_t error = spawn(r); error != kErrorSuccess) return answer(error);
  // A successful start cancels any scheduled restart of the same service.
  failures_[key].restart_at.reset();
  if (client != nullptr) {
    client->wait = Client::Wait::start;
    client->key = key;
    // Answered when the dispatcher connects, when the process ends, or at this deadline.
    client->deadline = clock_.now() + kConnectDeadline;
  }
}

std::uint32_t Manager::spawn(const ServiceRecord& record) {
  // argv points into args, which lives until spawn returns, past the fork and execve.
  const auto args = split_command_line(record.binary_path);
  if (args.empty() || args[0].empty()) return kErrorFileNotFound;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The manager's environment, with the channel named and nothing of a session.
  const std::string channel = std::string(kServiceControllerVariable) + "=" +
                              std::to_string(kServiceControlFd) + "," +
                              std::to_string(kServiceStatusFd);
  std::vector<char*> envp;
  const std::string channel_prefix = std::string(kServiceControllerVariable) + "=";
  const std::string session_prefix = std::string(kSessionIdVariable) + "=";
  // Existing channel and session variables are dropped. The new channel variable gives the control
  // and then the status descriptor number, comma-separated.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(channel_prefix) &&
        !std::string_view(*e).starts_with(session_prefix))
      envp.push_back(*e);
  envp.push_back(const_cast<char*>(channel.c_str()));
  envp.push_back(nullptr);

  // Services start in the system directory.
  std::string directory = "/";
  // Falls back to "/" when the folder is missing or not a directory.
  if (const auto system32 = machine_path("Windows/System32")) {
    struct stat st {};
    if (::stat(system32->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) directory = system32->string();
  }

  int control_pair[2], status_pair[2], report[2];
  // The socketpairs are close-on-exec. The child's dup2 copies onto the fixed numbers are not, so
  // only those copies survive execve.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control_pair) != 0)
    return kErrorServiceRequestTimeout;
  UniqueFd control_ours(control_pair[0]);
  UniqueFd control_theirs = above_channel_fds(UniqueFd(control_pair[1]));
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status_pair) != 0)
    return kErrorServiceRequestTimeout;
  UniqueFd status_ours(status_pair[0]);
  UniqueFd status_theirs = above_channel_fds(UniqueFd(status_pair[1]));
  // The report pipe's write end is close-on-exec. A successful execve closes it and the parent
  // reads end of file; a failure writes the errno first.
  if (!control_theirs.valid() || !status_theirs.valid() || ::pipe2(report, O_CLOEXEC) != 0)
    return kErrorServiceRequestTimeout;
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // Taken before fork for the child's getppid check.
  const pid_t manager = ::getpid();
  // If /dev/null cannot be opened, the child keeps the manager's standard input.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    if (null_fd >= 0) ::close(null_fd);
    return kErrorServiceRequestTimeout;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int err = 0;
    ::setsid();
    // PR_SET_PDEATHSIG kills the child if the manager dies. The getppid check covers a manager
    // that died before prctl ran.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != manager) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // Only standard input is replaced; descriptors 1 and 2 stay the manager's.
    if (::dup2(control_theirs.get(), kServiceControlFd) < 0 ||
        ::dup2(status_theirs.get(), kServiceStatusFd) < 0 || ::chdir(directory.c_str()) != 0)
      err = errno;
    ::close_range(kServiceStatusFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (err == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    // Reached only when chdir, dup2 or execve failed, so err carries that errno.
    [[maybe_unused]] auto w = ::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  // The parent closes its copies of the write end and of the child's socket ends. Then the read
  // below sees end of file on exec, and the sockets report the child's exit.
  report_write.reset();
  control_theirs.reset();
  status_theirs.reset();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  // The exec failed: the child is reaped here and never tracked.
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return exec_error(child_err);
  }
  // The child has not been waited for, so its pid cannot be reused before pidfd_open runs.
  UniqueFd pidfd(pidfd_open_compat(pid));
  if (!pidfd.valid()) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return kErrorServiceRequestTimeout;
  }
  Process process;
  process.key = lower(record.name);
  process.pid = pid;
  process.pidfd = std::move(pidfd);
  process.control = std::move(control_ours);
  process.status = std::move(status_ours);
  process.connect_deadline = clock_.now() + kConnectDeadline;
  processes_.push_back(std::move(process));
  // A fresh status set to start-pending with the new pid. A failure to update the record is not
  // reported.
  update_record(lower(record.name), [pid](ServiceRecord& r) {
    r.status = ServiceStatus{};
    r.status.service_type = r.service_type;
    r.status.current_state = kServiceStartPending;
    r.status.process_id = static_cast<std::uint32_t>(pid);
  });
  return kErrorSuccess;
}

// The record is read before the code is validated, so a missing service reports does not exist
// even for a bad code.
void Manager::control(Client& client, const std::string& key, std::uint32_t code) {
  const auto record = db_.read(key);
  if (!record) return reply(client, record.error());
  if (!*record) return reply(client, kErrorServiceDoesNotExist);
  const ServiceStatus status = (*record)->status;
  // Refuses shutdown and preshutdown, codes above interrogate and below 128, and codes above 255.
  // A user code such as 200 passes.
  if (code == kServiceControlShutdown || code == kServiceControlPreshutdown ||
      (code > kServiceControlInterrogate && code < 128) || code > 255)
    return reply(client, kErrorInvalidParameter);
  if (status.current_state == kServiceStopped) return reply(client, kErrorServiceNotActive);
  Process* process = live_process(key);
  if (process == nullptr || process->reported_stopped) return reply(client, kErrorServiceNotActive);
  // A process that has not connected its dispatcher, or whose record is start- or stop-pending,
  // cannot take controls yet.
  if (!process->connected || status.current_state == kServiceStartPending ||
      status.current_state == kServiceStopPending)
    return reply(client, kErrorServiceCannotAcceptCtrl);
  // Interrogate and user codes 128 to 255 are always accepted. Stop needs the accept-stop bit, and
  // pause or continue need the pause-continue bit, in the last reported controls.
  const bool accepted =
      code == kServiceControlInterrogate || code >= 128 ||
      (code == kServiceControlStop && (status.controls_accepted & kServiceAcceptStop) != 0) ||
      ((code == kServiceControlPause || code == kServiceControlContinue) &&
       (status.controls_accepted & kServiceAcceptPauseContinue) != 0);
  if (!accepted) return reply(client, kErrorInvalidServiceControl);
  // The sequence number is used up only when the send succeeds.
  ChannelMessage message{ChannelKind::control, {code, next_sequence_}};
  if (!send_channel_message(process->control.get(), message))
    return reply(client, kErrorServiceRequestTimeout);
  client.wait = Client::Wait::control;
  client.key = key;
  client.sequence = next_sequence_++;
  // Answered on a matching control_done, on the process's end, or at this deadline.
  client.deadline = clock_.now() + kControlDeadline;
}

// Reads until EAGAIN. End of file or another error resets the status end, and poll then ignores it
// as a negative descriptor.
void Manager::drain_status(Process& process) {
  while (process.status.valid()) {
    const auto message = receive_channel_message(process.status.get());
    if (!message) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) process.status.reset();  // gone or garbled
      return;
    }
    on_status(process, *message);
  }
}

// Messages other than control_done are skipped. On success, the reply carries the record's status
// as read after the handler answered, which may include a status the handler reported meanwhile.
void Manager::drain_control(Process& process) {
  while (process.control.valid()) {
    const auto message = receive_channel_message(process.control.get());
    if (!message) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) process.control.reset();
      return;
    }
    if (message->kind != ChannelKind::control_done) continue;
    for (auto& c : clients_) {
      if (c.fd.valid() && c.wait == Client::Wait::control && c.key == process.key &&
          c.sequence == message->value[1]) {
        if (message->value[0] != kErrorSuccess) {
          reply(c, message->value[0]);
        } else {
          const auto record = db_.read(process.key);
          ServiceStatus status;
          if (record && *record) status = (*record)->status;
          reply(c, kErrorSuccess, &status);
        }
      }
    }
  }
}

// A process connects once; a second connect is refused. Every client waiting on this service's
// start is answered when the dispatcher connects.
void Manager::on_status(Process& process, const ChannelMessage& message) {
  const auto answer = [&](ChannelKind kind, std::uint32_t error) {
    ChannelMessage out{kind, {error}};
    send_channel_message(process.status.get(), out);
  };
  if (message.kind == ChannelKind::connect) {
    if (process.connected) return answer(ChannelKind::connected, kErrorInvalidParameter);
    process.connected = true;
    answer(ChannelKind::connected, kErrorSuccess);
    for (auto& c : clients_)
      if (c.fd.valid() && c.wait == Client::Wait::start && c.key == process.key)
        reply(c, kErrorSuccess);
    return;
  }
  if (message.kind != ChannelKind::status) return;
  // A status before connect or after stopped is refused with an invalid handle error.
  if (!process.connected || process.reported_stopped)
    return answer(ChannelKind::recorded, kErrorInvalidHandle);
  const std::uint32_t state = message.value[0];
  if (state < kServiceStopped || state > kServicePaused)
    return answer(ChannelKind::recorded, kErrorInvalidData);
  const bool stopped = state == kServiceStopped;
  const auto pid = static_cast<std::uint32_t>(process.pid);
  update_record(
      process.key,
      [&](ServiceRecord& r) {
        r.status.service_type = r.service_type;
        r.status.current_state = state;
        // A stopped report clears the accepted controls and the pid. It also removes a
        // delete-pending record instead of writing it.
        r.status.controls_accepted = stopped ? 0 : message.value[1];
        r.status.win32_exit_code = message.value[2];
        r.status.service_specific_exit_code = message.value[3];
        r.status.check_point = message.value[4];
        r.status.wait_hint = message.value[5];
        r.status.process_id = stopped ? 0 : pid;
      },
      stopped);
  // Set even if update_record failed, so the process's end is never counted as a failure.
  if (stopped) process.reported_stopped = true;
  answer(ChannelKind::recorded, kErrorSuccess);
}

// Counts a failure and, if the matching action is a restart, schedules it. With actions [restart 1
// s, restart 5 s, none], the first failure uses index 0, the second index 1, and the fourth
// min(4,3)-1=2. The count restarts from 1 when the last failure is at least reset_period_s old.
void Manager::record_failure(const std::string& key, const ServiceRecord& record) {
  Failures& f = failures_[key];
  const Instant now = clock_.now();
  const FailureActions& actions = record.failure_actions;
  if (f.last && actions.reset_period_s != kInfiniteResetPeriod &&
      now - *f.last >= seconds(actions.reset_period_s))
    f.count = 0;
  ++f.count;
  f.last = now;
  if (actions.actions.empty()) return;
  const std::size_t index = std::min<std::size_t>(f.count, actions.actions.size()) - 1;
  const ServiceAction& action = actions.actions[index];
  if (action.type == kScActionRestart) f.restart_at = now + milliseconds(action.delay_ms);
}

void Manager::process_ended(Process& process) {
  // Draining first means a stopped report sent just before exit is recorded before the failure
  // decision.
  drain_status(process);
  drain_control(process);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.pidfd.get()), &info,
           WEXITED | WNOHANG);
  if (info.si_pid == 0) return;  // not ended after all
  // Resetting pidfd marks the process reaped; loop_once erases it and live_process no longer finds
  // it.
  process.pidfd.reset();
  const std::string key = process.key;
  if (!process.reported_stopped) {
    // Ended without saying so: a failure, whose recovery actions apply (not while shutting down).
    std::optional<ServiceRecord> changed;
    update_record(
        key,
        [&](ServiceRecord& r) {
          r.status.service_type = r.service_type;
          r.status.current_state = kServiceStopped;
          r.status.controls_accepted = 0;
          r.status.win32_exit_code = kErrorProcessAborted;
          r.status.service_specific_exit_code = 0;
          r.status.check_point = 0;
          r.status.wait_hint = 0;
          r.status.process_id = 0;
          changed = r;
        },
        true);
    // changed is set only when the record existed and was updated. No failure is counted for a
    // delete-pending record or during shutdown.
    if (changed && !shutting_down_ && !changed->delete_pending) record_failure(key, *changed);
  }
  for (auto& c : clients_) {
    if (!c.fd.valid() || c.key != key) continue;
    if (c.wait == Client::Wait::start) reply(c, kErrorProcessAborted);
    if (c.wait == Client::Wait::control) reply(c, kErrorServiceNotActive);
  }
  // Queued starts are retried now that no live process holds the key. If two are queued, the first
  // spawns and the second finds the record start-pending and is told already running.
  for (auto& c : clients_)
    if (c.fd.valid() && c.key == key && c.wait == Client::Wait::start_queued) start(&c, key);
}

void Manager::run_timers() {
  const Instant now = clock_.now();
  // restart_at is cleared before start, so a start refused here is not retried later.
  for (auto& [key, f] : failures_) {
    if (f.restart_at && *f.restart_at <= now) {
      f.restart_at.reset();
      start(nullptr, key);
    }
  }
  for (auto& c : clients_) {
    // Clients not waiting on start or control have a default deadline, so it is the wait check
    // below that skips them.
    if (!c.fd.valid() || now < c.deadline) continue;
    if (c.wait == Client::Wait::start || c.wait == Client::Wait::control)
      reply(c, kErrorServiceRequestTimeout);
  }
  // A process that never connected or passed its kill time gets SIGKILL on each pass until it is
  // reaped.
  for (auto& p : processes_) {
    const bool late =
        (!p.connected && now >= p.connect_deadline) || (p.kill_at && now >= *p.kill_at);
    if (late && p.pidfd.valid())
      ::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
  }
}

// Runs once. It cancels restarts and refuses queued starts. Each process not yet reported stopped
// gets a stop control if connected, running and accepting stop, and SIGKILL otherwise or when the
// send fails.
void Manager::begin_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  shutdown_deadline_ = real_clock().now() + kShutdownWait;
  for (auto& [key, f] : failures_) f.restart_at.reset();
  for (auto& c : clients_)
    if (c.fd.valid() && c.wait == Client::Wait::start_queued) reply(c, kErrorShutdownInProgress);
  for (auto& p : processes_) {
    if (p.reported_stopped) continue;
    const auto record = db_.read(p.key);
    const bool stoppable = p.connected && record && *record &&
                           (*record)->status.current_state == kServiceRunning &&
                           ((*record)->status.controls_accepted & kServiceAcceptStop) != 0;
    // This sequence number matches no client, so drain_control drops its control_done.
    ChannelMessage stop{ChannelKind::control, {kServiceControlStop, next_sequence_++}};
    if (!stoppable || !send_channel_message(p.control.get(), stop))
      ::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
  }
}

void Manager::finish_shutdown() {
  for (auto& c : clients_)
    if (c.fd.valid() && c.wait == Client::Wait::shutdown) reply(c, kErrorSuccess);
  // Close the socket before the lock goes, so a new manager never meets a live one.
  ::unlinkat(db_.directory(), std::string(kManagerSocket).c_str(), 0);
  listen_.reset();
  done_ = true;
}

}  // namespace

// Requires root and returns 1 on any setup failure. The database folder's lock file admits one
// manager, which then runs until shutdown.
int run_service_control_manager(const ServiceManagerOptions& options) {
  if (::geteuid() != 0) return 1;
  auto database = ServiceDatabase::open();
  if (!database) return 1;
  UniqueFd lock(::openat(database->directory(), std::string(kManagerLock).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  // fchmod sets the mode to 0644 whatever the umask applied on creation.
  if (!lock.valid() || ::fchmod(lock.get(), 0644) != 0) return 1;
  // A client looking whether a manager runs holds the lock shared for a moment; another manager
  // holds it for good. Try for a second.
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; ++i) {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
    // EWOULDBLOCK means someone holds the lock, which is retried each millisecond for up to 1000
    // tries; other errors fail at once.
    if (!locked && errno != EWOULDBLOCK && errno != EINTR) return 1;
    if (!locked) real_clock().sleep_for(milliseconds(1));
  }
  if (!locked) return 1;
  // The test clock lives in this frame, so it outlasts the manager that refers to it.
  TestClock test_clock;
  Clock& clock = options.test_clock ? static_cast<Clock&>(test_clock) : real_clock();
  Manager manager(std::move(*database), std::move(lock), clock,
                  options.test_clock ? &test_clock : nullptr, options);
  return manager.run();
}

// Sends one request on a fresh connection and waits, on the real clock, for one reply within
// timeout, polling in slices of at most a second. A non-zero "error" becomes the unexpected value;
// otherwise the whole reply object is returned.
ServiceResult<json::Value> ask_service_manager(std::string_view request, Duration timeout) {
  auto database = ServiceDatabase::open();
  if (!database) return std::unexpected(kRpcServerUnavailable);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(kRpcServerUnavailable);
  const sockaddr_un addr = manager_address(database->directory());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno == EACCES ? kErrorAccessDenied : kRpcServerUnavailable);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return std::unexpected(kRpcServerUnavailable);
  const Instant deadline = real_clock().now() + timeout;
  std::string text(kMaxMessage, '\0');
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - real_clock().now());
    if (left.count() <= 0) return std::unexpected(kErrorServiceRequestTimeout);
    pollfd p{fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return std::unexpected(kRpcServerUnavailable);
    if (n <= 0) continue;
    // A reply longer than the buffer shows through MSG_TRUNC and is refused like a broken one.
    const ssize_t got = ::recv(fd.get(), text.data(), text.size(), MSG_TRUNC);
    if (got <= 0 || static_cast<std::size_t>(got) > text.size())
      return std::unexpected(kRpcServerUnavailable);
    text.resize(static_cast<std::size_t>(got));
    auto value = json::parse_strict(text);
    if (!value || !value->is_object()) return std::unexpected(kRpcServerUnavailable);
    const auto* error = value->get_object().if_contains("error");
    const auto code = error != nullptr ? json::to_uint64(*error) : std::nullopt;
    if (!code || *code > 0xFFFFFFFFu) return std::unexpected(kRpcServerUnavailable);
    if (*code != 0) return std::unexpected(static_cast<std::uint32_t>(*code));
    return std::move(*value);
  }
}

ServiceStatusResult shutdown_service_manager() {
  // Waits 30 seconds, longer than the manager's 20-second shutdown wait, so a reply after kills
  // still arrives.
  auto reply = ask_service_manager(R"({"op":"shutdown"})", seconds(30));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

ServiceStatusResult advance_service_manager_clock(Duration d) {
  std::string request;
  json::Writer(request)
      .begin_object()
      .key("op")
      .string("advance")
      .key("ms")
      .uint64(static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count()))
      .end_object();
  auto reply = ask_service_manager(request, seconds(10));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace zelvo::platform::posix
