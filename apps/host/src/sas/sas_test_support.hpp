// What the secure attention tests share: a simulated machine with the policy value and the system
// library set as a test wants them, the SendSAS journal, and child processes started as another
// user with their standard output read back.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_store/test_machine.hpp"
#include "platform/registry.hpp"
#include "sas/policy.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::sas::testing {

namespace fs = std::filesystem;

inline void install_sas_library(const fs::path& root) {
  fs::create_directories(root / "Windows" / "System32");
  std::ofstream(root / "Windows" / "System32" / "sas.dll") << "MZ";
}

inline void remove_sas_library(const fs::path& root) {
  fs::remove(root / "Windows" / "System32" / "sas.dll");
}

// Writes the policy value through the registry as given (any type and size).
inline bool set_policy(std::uint32_t type, std::vector<std::uint8_t> data) {
  auto key = platform::reg_create_local_machine_key(
      kPolicyKey, platform::kKeySetValue | platform::kKeyQueryValue);
  return key && platform::reg_set_value(*key, kPolicyValueName, type, data) == 0;
}

inline bool set_policy_dword(std::uint32_t number) {
  return set_policy(
      platform::kRegDword,
      {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
       static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)});
}

// One SendSAS call as the stand-in journals it.
struct SasCall {
  bool as_user = true;
  std::string identity;
  std::uint64_t session = 0;
};

inline std::vector<SasCall> sas_journal(const fs::path& root) {
  std::vector<SasCall> calls;
  std::ifstream in(root / "system" / "sas-journal.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const auto value = json::parse_strict(line);
    if (!value || !value->is_object()) {
      calls.push_back({true, "unreadable line: " + line, 0});
      continue;
    }
    const auto& object = value->get_object();
    SasCall call;
    if (const auto* v = object.if_contains("asUser"); v && v->is_bool())
      call.as_user = v->get_bool();
    if (const auto* v = object.if_contains("identity"); v && v->is_string())
      call.identity = std::string(v->get_string());
    if (const auto* v = object.if_contains("session"); v)
      call.session = json::to_uint64(*v).value_or(0);
    calls.push_back(call);
  }
  return calls;
}

// A child process running as `uid` with ZELVO_SESSION_ID set to `session`, its standard output
// readable line by line. Killed and collected when destroyed.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args, uid_t uid,
        std::optional<std::uint32_t> session) {
    // Everything the child needs is built before the fork: the test process has threads.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("ZELVO_SESSION_ID=", 0) != 0) env_text.emplace_back(*e);
    if (session) env_text.push_back("ZELVO_SESSION_ID=" + std::to_string(*session));
    // Leak checking needs to trace the process, which a process that changed its user may not do.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0))
        ::_exit(97);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(98);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output, waiting at most `timeout`; nullopt at the end or on time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit status once it has ended, waiting at most `timeout`; nullopt if it has not.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace zelvo::sas::testing
