// Test support for the worker channel: a real clock that tests can move forward, and a scripted
// worker serving the client end of a real pipe on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_protocol/worker_channel.hpp"
#include "platform/named_pipe.hpp"
#include "platform/security.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::desktop_protocol::testing {

// Real time plus an offset that `advance` moves: waits take real time, leases can be run out.
class ShiftClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now() + offset(); }
  std::uint64_t wall_ms() const override { return real_clock().wall_ms(); }
  void sleep_for(Duration d) override { real_clock().sleep_for(d); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Instant deadline) override {
    cv.wait_until(lock, deadline - offset());
  }
  void advance(Duration d) { offset_ns_.fetch_add(d.count()); }

 private:
  Duration offset() const { return Duration(offset_ns_.load()); }
  std::atomic<std::int64_t> offset_ns_{0};
};

// A connected pipe: the server's instance and a client's end.
struct PipePair {
  platform::PipeHandle server;
  platform::PipeHandle client;
};

inline std::optional<PipePair> make_pipe_pair() {
  const auto descriptor = platform::parse_sddl(kWorkerPipeSddl);
  const std::string name = std::string(kWorkerPipePrefix) + Uuid::generate_v4().to_string();
  auto server = platform::create_named_pipe(name, *descriptor, kPipeOutBuffer, kPipeInBuffer);
  if (!server) return std::nullopt;
  auto client = platform::open_named_pipe(name, kMaxMessageBytes);
  if (!client) return std::nullopt;
  if (platform::connect_named_pipe(*server) != platform::PipeConnect::connected)
    return std::nullopt;
  return PipePair{std::move(*server), std::move(*client)};
}

// What the scripted worker does with one request.
struct Answer {
  std::vector<std::string> messages;  // written in order (none: stay silent)
  bool close = false;                 // then close the pipe
};

// Serves a client end on a thread: every request is recorded and answered by `script`. Ends on
// "stop", a closed pipe, `close`, or destruction.
class ScriptedWorker {
 public:
  using Script = std::function<Answer(const std::string& request)>;

  ScriptedWorker(platform::PipeHandle client, Script script)
      : client_(std::move(client)), script_(std::move(script)), thread_([this] { run(); }) {}
  ~ScriptedWorker() {
    done_.store(true);
    thread_.join();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    std::vector<char> buffer(kMaxMessageBytes);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done_.load() && std::chrono::steady_clock::now() < give_up) {
      const auto waiting = platform::peek_named_pipe(client_);
      if (!waiting) return;
      if (*waiting == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const auto n = platform::read_pipe_message(client_, buffer);
      if (!n) return;
      std::string request(buffer.data(), *n);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (request.find(R"("kind":"stop")") != std::string::npos) return;
      const Answer answer = script_(request);
      for (const auto& m : answer.messages) {
        // A large message may have to wait for room in the socket buffer.
        while (platform::write_pipe_message(client_, m) == std::optional<std::size_t>(0) &&
               !done_.load())
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (answer.close) {
        client_ = platform::PipeHandle();
        return;
      }
    }
  }

  platform::PipeHandle client_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline Answer reply(std::string text) {
  return Answer{{std::move(text)}, false};
}

}  // namespace zelvo::desktop_protocol::testing
