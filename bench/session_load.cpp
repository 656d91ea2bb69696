// bench_session_load: the machine-host service under load on a fresh simulated machine (the lab of
// tools/lab), every party a release build in its own process (the development server, the
// simulated service control manager running ZelvoServis.exe as its machine-host service, the
// reference desktop workers it starts, the reference controllers). Prints one JSON summary on
// standard output; progress goes to standard error.
//
//   bench_session_load [--idle-seconds N] [--load-seconds N] [--sessions N] [--no-latency]
//
// 1. Idle: the service online with no session for N seconds (default 60). Its CPU from
//    /proc/PID/stat (user + system ticks) over the window, each thread's from
//    /proc/PID/task/TID/stat with its waits per second (voluntary context switches: the host
//    thread waits once per driver pass). To tell the passes from the presence and grants requests
//    the host thread also makes, the CPU of one such HTTPS request and of one console query of the
//    stand-in (made once per pass) are timed in this process.
// 2. Load: N controllers at once (default 4) on the "balanced" profile (the host's default) for
//    N seconds (default 15), each with a ping every 500 ms. Frames per second per session and
//    round trips as each controller reports them; the service's VmHWM and VmRSS from
//    /proc/PID/status (and the highest VmRSS sampled every 250 ms), and the CPU of the service,
//    its workers, the development server and the controllers over the window in which all
//    sessions stream.
// 3. Latency: the same load again, with two observers that leave every byte as it is:
//    the installed desktop application is swapped for bench_worker_relay (see worker_relay.cpp),
//    which notes when each frame reply leaves the worker for the service, and each controller
//    reaches the server through a TCP relay of this program that notes when the controller's
//    bytes go up. With one frame in flight per session the host asks for the next frame only
//    once the acknowledgement of the last has come back, and a controller sends that
//    acknowledgement as soon as it has opened the frame: so between two frame replies of a
//    session there is exactly one acknowledgement, the first bytes the controller sends after the
//    first reply, and the time from a reply to it is the time from the worker's reply to the
//    controller's opened frame (plus the relays' own forwarding). Both clocks are the system's
//    monotonic clock. No pings in this phase, so that nothing else goes up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab.hpp"
#include "platform/console.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvo;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const fs::path kBuild = ZELVO_BINARY_DIR;

void note(const std::string& text) {
  std::cerr << "[session_load] " << text << std::endl;
}

using lab::events;
using lab::read_file;

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto give_up = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- processes ----

// A program with its standard output and error in a file; ended with SIGTERM, then SIGKILL.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& output) : output_(output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (fd >= 0) ::close(fd);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  std::string output() const { return read_file(output_); }
  // The exit status once the program has ended within `limit`; its CPU time is kept.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto give_up = SteadyClock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      rusage usage{};
      if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        pid_ = -1;
        cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (SteadyClock::now() >= give_up) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
      ::kill(pid_, SIGKILL);
      (void)wait(10s);
    }
  }
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  double cpu_seconds_ = 0;
};

// ---- /proc ----

double ticks_per_second() {
  return static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// utime + stime of a process or thread stat file, in seconds; nullopt when it is gone.
std::optional<double> cpu_of(const fs::path& stat_file, std::string* name = nullptr) {
  const std::string text = read_file(stat_file);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  if (name != nullptr) *name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is field 3 of the file, utime 14 and stime 15.
  if (fields.size() < 13) return std::nullopt;
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks_per_second();
}

std::optional<double> process_cpu(int pid) {
  return cpu_of(fs::path("/proc") / std::to_string(pid) / "stat");
}

struct ThreadCpu {
  std::string name;
  double seconds = 0;
  std::uint64_t voluntary_switches = 0;  // each wait the thread went into
};
std::map<int, ThreadCpu> thread_cpu(int pid) {
  std::map<int, ThreadCpu> out;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    ThreadCpu t;
    if (auto s = cpu_of(entry.path() / "stat", &t.name)) {
      t.seconds = *s;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
          t.voluntary_switches = std::stoull(line.substr(line.find(':') + 1));
      out[std::stoi(entry.path().filename().string())] = t;
    }
  }
  return out;
}

// VmHWM and VmRSS in KiB.
std::pair<std::uint64_t, std::uint64_t> memory_of(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::uint64_t hwm = 0, rss = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    std::uint64_t value = 0;
    words >> key >> value;
    if (key == "VmHWM:") hwm = value;
    if (key == "VmRSS:") rss = value;
  }
  return {hwm, rss};
}

// The reference workers running now (their command line names the worker option).
std::vector<int> worker_pids() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("zelvo-desktop.exe --service-desktop-worker") != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

double sum_cpu(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) total += process_cpu(pid).value_or(0);
  return total;
}

// ---- a controller's summary ----

double number(const json::Value& v) {
  return v.is_null() ? -1 : v.to_number<double>();
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// ---- a TCP relay that notes when the client's bytes go up ----

class TcpRelay {
 public:
  struct Connection {
    std::vector<std::int64_t> up;  // monotonic ns of each read from the client
    std::uint64_t down_bytes = 0;
  };

  explicit TcpRelay(std::uint16_t server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpRelay() {
    stop();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Ends every connection still open.
  void stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pipes_) t.join();
    pipes_.clear();
  }
  // Once stopped: the connection that carried the most bytes down, the controller's signaling
  // socket.
  Connection busiest() {
    std::lock_guard lock(mutex_);
    Connection best;
    for (const auto& c : connections_)
      if (c->down_bytes > best.down_bytes) best = *c;
    return best;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto connection = std::make_shared<Connection>();
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
      }
      pipes_.emplace_back(
          [this, client, server, connection] { pump(client, server, *connection); });
    }
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void pump(int client, int server, Connection& connection) {
    std::vector<char> buffer(256 * 1024);
    std::vector<std::int64_t> up;
    std::uint64_t down = 0;
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        up.push_back(monotonic_ns());
        if (!write_all(server, buffer.data(), static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        down += static_cast<std::uint64_t>(n);
        if (!write_all(client, buffer.data(), static_cast<std::size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(server);
    std::lock_guard lock(mutex_);
    connection.up = std::move(up);
    connection.down_bytes = down;
  }

  std::uint16_t server_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // touched by the acceptor only, joined after it
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// ---- the machine ----

struct Options {
  int idle_seconds = 60;
  int load_seconds = 15;
  int sessions = 4;
  bool latency = true;
};

// The lab's machine with the service running, and what the phases need of it. The controllers
// share one trusted key, each with a controller device of its own.
class Machine {
 public:
  Machine()
      : root_(fs::temp_directory_path() / ("zelvo-load-" + std::to_string(::getpid()))),
        lab_(std::make_unique<lab::Lab>(lab::Programs::in(kBuild), root_.path)) {
    if (!lab_->bring_up(root_.path / "controller.key"))
      throw std::runtime_error("the lab did not come up: " + lab_->error());
    fs::create_directories(root_.path / "bench");
    service_pid_ = static_cast<int>(lab_->service_process_id());
    if (service_pid_ == 0) throw std::runtime_error("no service process");
  }

  const fs::path& root() const { return lab_->root(); }
  int server_pid() const { return lab_->server_pid(); }
  std::uint16_t server_port() const { return lab_->server_port(); }
  int service_pid() const { return service_pid_; }
  std::size_t ended_sessions() const { return lab::count_of(lab_->journal(), "connection_ended"); }

  // This thread's CPU time for one HTTPS JSON request to the development server, a fresh TLS
  // connection each time as the stand-in makes one for each of the driver's presence and grants
  // requests.
  double request_cpu_ms() {
    constexpr int kRequests = 20;
    timespec start{}, end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int i = 0; i < kRequests; ++i) (void)lab_->call("GET", "/v2/controller/hosts");
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double ms = static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
                      static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
    return ms / kRequests;
  }

  // `controller run` through the server at `port` (the server's own, or a relay in front of it).
  std::unique_ptr<Child> controller(int index, std::uint16_t port,
                                    const std::vector<std::string>& extra) {
    auto args = lab_->controller_run(root_.path / "controller.key");
    const auto server = std::find(args.begin(), args.end(), "--server");
    if (server != args.end() && server + 1 != args.end())
      *(server + 1) = "127.0.0.1:" + std::to_string(port);
    args.insert(args.end(), {"--controller-device", Uuid::generate_v4().to_string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, root() / ("controller-" + std::to_string(index) + ".out"));
  }

  // From here on the service starts bench_worker_relay in the desktop application's place, and
  // the relay starts the reference worker.
  void relay_workers() {
    fs::copy_file(kBuild / "tools/desktop/zelvo-desktop.exe", root() / "bench/zelvo-desktop.exe",
                  fs::copy_options::overwrite_existing);
    const fs::path installed = lab_->installed_desktop();
    const fs::path next = installed.string() + ".next";
    fs::copy_file(kBuild / "bench/bench_worker_relay", next, fs::copy_options::overwrite_existing);
    ::chmod(next.c_str(), 0755);
    fs::rename(next, installed);
  }

 private:
  // Removed once the lab has ended every process on it.
  struct Root {
    explicit Root(fs::path p) : path(std::move(p)) { fs::remove_all(path); }
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path path;
  };
  Root root_;
  std::unique_ptr<lab::Lab> lab_;
  int service_pid_ = 0;
};

// ---- the phases ----

// What one console query of the stand-in costs (it opens, reads and parses the console file of
// the simulated machine), timed in a loop in this process on the same machine: warm caches, so a
// lower bound for a query made once every 8 ms.
double console_query_microseconds() {
  constexpr int kCalls = 2000;
  const auto start = SteadyClock::now();
  std::uint32_t sum = 0;
  for (int i = 0; i < kCalls; ++i) sum += platform::active_console_session_id();
  const double us =
      std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / kCalls;
  return sum == 0 ? -1 : us;
}

json::Value idle_phase(Machine& m, int seconds) {
  note("idle: " + std::to_string(seconds) + " s with no session");
  std::this_thread::sleep_for(2s);  // past the start-up requests
  const int pid = m.service_pid();
  const auto before = process_cpu(pid);
  const auto threads_before = thread_cpu(pid);
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = process_cpu(pid);
  const auto threads_after = thread_cpu(pid);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  json::Array threads;
  double busiest_percent = -1, busiest_waits = 0;
  for (const auto& [tid, t] : threads_after) {
    const auto it = threads_before.find(tid);
    const bool seen = it != threads_before.end();
    const double percent = 100.0 * (t.seconds - (seen ? it->second.seconds : 0)) / wall;
    const double waits =
        static_cast<double>(t.voluntary_switches - (seen ? it->second.voluntary_switches : 0)) /
        wall;
    if (percent > busiest_percent) {
      busiest_percent = percent;
      busiest_waits = waits;
    }
    threads.push_back(json::Object{{"tid", tid},
                                   {"name", t.name},
                                   {"cpuPercent", percent},
                                   {"waitsPerSecond", waits},
                                   {"mainThread", tid == pid}});
  }
  const double percent = before && after ? 100.0 * (*after - *before) / wall : -1;
  // The busiest thread is the host thread; it waits once per pass (and once per network wait of
  // the presence and grants requests), so its waits bound its passes from above. Of its CPU, the
  // presence (every 3 s) and grants (every 2 s) requests take about 5/6 of a request a second.
  const double console_us = console_query_microseconds();
  const double request_ms = m.request_cpu_ms();
  const double requests_percent = request_ms * (1.0 / 3 + 1.0 / 2) / 10;
  return json::Object{{"seconds", wall},
                      {"serviceCpuPercent", percent},
                      {"threads", std::move(threads)},
                      {"hostThreadCpuPercent", busiest_percent},
                      {"hostThreadWaitsPerSecond", busiest_waits},
                      {"consoleQueryMicroseconds", console_us},
                      {"hostThreadCpuMicrosecondsPerWait",
                       busiest_waits > 0 ? busiest_percent * 1e4 / busiest_waits : -1},
                      {"requestCpuMs", request_ms},
                      {"requestsCpuPercentEstimate", requests_percent},
                      {"passesCpuPercentEstimate", busiest_percent - requests_percent},
                      {"goalCpuPercent", 1.0},
                      {"met", percent >= 0 && percent <= 1.0}};
}

struct Run {
  std::vector<std::unique_ptr<Child>> controllers;
  std::vector<std::unique_ptr<TcpRelay>> relays;
};

// Starts the controllers and waits until every one is verified; false when one is not in time.
bool start_sessions(Machine& m, Run& run, int sessions, int seconds, bool relayed) {
  for (int i = 0; i < sessions; ++i) {
    std::uint16_t port = m.server_port();
    if (relayed) {
      run.relays.push_back(std::make_unique<TcpRelay>(m.server_port()));
      port = run.relays.back()->port();
    }
    std::vector<std::string> extra = {"--seconds", std::to_string(seconds)};
    if (!relayed) extra.insert(extra.end(), {"--ping-every", "500"});
    run.controllers.push_back(m.controller(i, port, extra));
  }
  return eventually(
      [&] {
        for (const auto& c : run.controllers)
          if (events(c->output(), "verified").empty()) return false;
        return true;
      },
      60s);
}

// Waits for every controller and every session's end at the host.
void finish_sessions(Machine& m, Run& run, std::size_t ended_before) {
  for (auto& c : run.controllers)
    if (!c->wait(60s)) note("a controller did not finish: " + c->output());
  const std::size_t expected = ended_before + run.controllers.size();
  if (!eventually([&] { return m.ended_sessions() >= expected; }, 30s))
    note("not every session ended at the host");
}

json::Value load_phase(Machine& m, int sessions, int seconds) {
  note("load: " + std::to_string(sessions) + " sessions for " + std::to_string(seconds) + " s");
  const int pid = m.service_pid();
  const std::size_t ended_before = m.ended_sessions();
  Run run;
  if (!start_sessions(m, run, sessions, seconds, false)) {
    note("not every session was verified");
    return json::Object{{"error", "not every session was verified"}};
  }
  // The window: from the moment all sessions stream until shortly before the first may end.
  const auto window = std::chrono::seconds(std::max(1, seconds - 2));
  const auto workers = worker_pids();
  std::vector<int> controller_pids;
  for (const auto& c : run.controllers) controller_pids.push_back(c->pid());
  const auto service0 = process_cpu(pid);
  const double workers0 = sum_cpu(workers);
  const double server0 = process_cpu(m.server_pid()).value_or(0);
  const double controllers0 = sum_cpu(controller_pids);
  const auto start = SteadyClock::now();
  std::uint64_t rss_max = 0;
  while (SteadyClock::now() - start < window) {
    rss_max = std::max(rss_max, memory_of(pid).second);
    std::this_thread::sleep_for(250ms);
  }
  const auto service1 = process_cpu(pid);
  const double workers1 = sum_cpu(workers);
  const double server1 = process_cpu(m.server_pid()).value_or(0);
  const double controllers1 = sum_cpu(controller_pids);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const auto [hwm, rss] = memory_of(pid);
  rss_max = std::max(rss_max, rss);
  finish_sessions(m, run, ended_before);

  json::Array per_session;
  double fps_min = -1;
  for (const auto& c : run.controllers) {
    const auto summary = events(c->output(), "summary");
    if (summary.empty()) {
      per_session.push_back(json::Object{{"error", "no summary"}});
      fps_min = 0;
      continue;
    }
    const auto& s = summary.front().as_object();
    const double fps = number(s.at("fps"));
    fps_min = fps_min < 0 ? fps : std::min(fps_min, fps);
    per_session.push_back(json::Object{{"fps", fps},
                                       {"frames", s.at("frames")},
                                       {"seconds", s.at("seconds")},
                                       {"jpegBytes", s.at("bytes")},
                                       {"rttMedianMs", s.at("rttMedianMs")},
                                       {"rttP99Ms", s.at("rttP99Ms")},
                                       {"pongs", s.at("pongs")},
                                       {"error", s.at("error")}});
  }
  const double service_percent = service0 && service1 ? 100.0 * (*service1 - *service0) / wall : -1;
  const bool memory_met = hwm <= 64 * 1024;
  return json::Object{{"sessions", sessions},
                      {"windowSeconds", wall},
                      {"perSession", std::move(per_session)},
                      {"fpsMin", fps_min},
                      {"serviceCpuPercent", service_percent},
                      {"workersCpuPercent", 100.0 * (workers1 - workers0) / wall},
                      {"workers", static_cast<std::uint64_t>(workers.size())},
                      {"devserverCpuPercent", 100.0 * (server1 - server0) / wall},
                      {"controllersCpuPercent", 100.0 * (controllers1 - controllers0) / wall},
                      {"serviceVmHwmKiB", hwm},
                      {"serviceVmRssKiB", rss},
                      {"serviceVmRssMaxSampledKiB", rss_max},
                      {"goalFps", 24},
                      {"goalMemoryKiB", 64 * 1024},
                      {"met", fps_min >= 24 && memory_met}};
}

json::Value latency_phase(Machine& m, int sessions, int seconds) {
  note("latency: " + std::to_string(sessions) + " sessions for " + std::to_string(seconds) +
       " s through the relays");
  m.relay_workers();
  const std::size_t ended_before = m.ended_sessions();
  Run run;
  const bool verified = start_sessions(m, run, sessions, seconds, true);
  finish_sessions(m, run, ended_before);
  if (!verified) return json::Object{{"error", "not every session was verified"}};

  std::vector<double> all;
  std::uint64_t unmatched = 0;
  json::Array per_session;
  for (std::size_t i = 0; i < run.controllers.size(); ++i) {
    const auto grant = events(run.controllers[i]->output(), "grant");
    if (grant.empty()) continue;
    const std::string session(grant.front().at("sessionId").as_string());
    std::vector<std::int64_t> replies;
    std::ifstream log(m.root() / "bench" / ("replies-" + session + ".log"));
    for (std::int64_t t; log >> t;) replies.push_back(t);
    run.relays[i]->stop();
    const auto up = run.relays[i]->busiest().up;
    // The first bytes up after each reply and before the next are its acknowledgement.
    std::vector<double> samples;
    std::uint64_t missing = 0;
    for (std::size_t k = 0; k < replies.size(); ++k) {
      const auto it = std::upper_bound(up.begin(), up.end(), replies[k]);
      const bool in_time = it != up.end() && (k + 1 == replies.size() || *it < replies[k + 1]);
      if (!in_time) {
        ++missing;
        continue;
      }
      samples.push_back(static_cast<double>(*it - replies[k]) / 1e6);
    }
    unmatched += missing;
    all.insert(all.end(), samples.begin(), samples.end());
    per_session.push_back(json::Object{{"frames", static_cast<std::uint64_t>(samples.size())},
                                       {"unmatched", missing},
                                       {"medianMs", percentile(samples, 0.5)},
                                       {"p99Ms", percentile(samples, 0.99)}});
  }
  return json::Object{{"sessions", sessions},
                      {"frames", static_cast<std::uint64_t>(all.size())},
                      {"unmatched", unmatched},
                      {"medianMs", percentile(all, 0.5)},
                      {"p99Ms", percentile(all, 0.99)},
                      {"maxMs", percentile(all, 1.0)},
                      {"perSession", std::move(per_session)}};
}

int usage() {
  std::cerr << "usage: bench_session_load [--idle-seconds N] [--load-seconds N] [--sessions N] "
               "[--no-latency]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](int& out) {
      if (i + 1 >= argc) return false;
      const std::string text = argv[++i];
      if (text.empty() || text.size() > 5 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        return false;
      out = std::stoi(text);
      return true;
    };
    if (arg == "--idle-seconds") {
      if (!value(options.idle_seconds)) return usage();
    } else if (arg == "--load-seconds") {
      if (!value(options.load_seconds) || options.load_seconds < 3) return usage();
    } else if (arg == "--sessions") {
      if (!value(options.sessions) || options.sessions < 1 || options.sessions > 4) return usage();
    } else if (arg == "--no-latency") {
      options.latency = false;
    } else {
      return usage();
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Machine machine;
    note("service online, process " + std::to_string(machine.service_pid()));
    json::Object summary;
    summary["cores"] = static_cast<std::uint64_t>(std::thread::hardware_concurrency());
    summary["idle"] = idle_phase(machine, options.idle_seconds);
    summary["load"] = load_phase(machine, options.sessions, options.load_seconds);
    if (options.latency)
      summary["latency"] = latency_phase(machine, options.sessions, options.load_seconds);
    const auto [hwm, rss] = memory_of(machine.service_pid());
    summary["serviceVmHwmKiBAtEnd"] = hwm;
    std::string out;
    json::Writer(out).value(json::Value(std::move(summary)), json::KeyOrder::ascending);
    std::cout << out << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_session_load: " << e.what() << std::endl;
    return 1;
  }
}
