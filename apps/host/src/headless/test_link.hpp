// Test support: a link that plays the server's API and the signaling connection for a session
// driver, thread-safe, with bounded waits for what the driver did.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "headless/session_driver.hpp"

namespace zelvo::headless::testing {

// The server and the signaling connection, as the driver sees them through its link.
class FakeLink final : public DriverLink {
 public:
  // Records each call as "METHOD path" so tests can count or await it. Only the presence and
  // grants paths return scripted bodies; every other path gets an empty object.
  Result<json::Value> request(std::string_view method, const std::string& path,
                              const json::Value* body) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::string(method) + " " + path);
    // Wakes any `wait` so its predicate is checked again against the new request.
    cv_.notify_all();
    if (path == "/v2/presence") {
      // Writing with ascending keys makes the stored bodies comparable as strings whatever member
      // order the driver used. A null body is stored as an empty string.
      presence_bodies_.push_back(body ? json::write(*body, json::KeyOrder::ascending) : "");
      return json::parse_strict(presence_answer_).value();
    }
    if (path == "/v2/hosts/grants") return json::parse_strict(grants_).value();
    return json::Value(json::Object());
  }
  // Stores the session id with the parsed payload and always reports success.
  Status send_envelope(std::string_view session_id, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    envelopes_.push_back({std::string(session_id), json::parse_strict(payload_json).value()});
    cv_.notify_all();
    return {};
  }
  bool closed() override { return closed_.load(); }
  // Hands out pushed messages first in, first out; empty means the driver has nothing to read yet.
  std::optional<json::Value> try_take() override {
    std::lock_guard lock(mutex_);
    if (inbound_.empty()) return std::nullopt;
    auto value = std::move(inbound_.front());
    inbound_.pop_front();
    return value;
  }

  // Queues a message the driver picks up on its next `try_take`.
  void push(std::string_view text) {
    std::lock_guard lock(mutex_);
    inbound_.push_back(json::parse_strict(text).value());
  }
  void set_grants(std::string text) {
    std::lock_guard lock(mutex_);
    grants_ = std::move(text);
  }
  void set_presence(std::string text) {
    std::lock_guard lock(mutex_);
    presence_answer_ = std::move(text);
  }
  // Counts exact matches of "METHOD path", the form `request` records.
  std::size_t count(std::string_view request) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), request));
  }
  // Waits (bounded) until `pred` holds under the lock.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // `pred` runs with `mutex_` held, so it reads the members directly. Calling a locking method
    // such as `count` from it would deadlock on the non-recursive mutex.
    return cv_.wait_for(lock, limit, [&] { return pred(); });
  }
  // Needs at least `times` matching requests; for example, `times` of 2 waits for the request to
  // have been made twice.
  bool wait_request(const std::string& request, std::size_t times = 1) {
    return wait([&] {
      return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), request)) >=
             times;
    });
  }
  // The next envelope for `session` after the first `seen`, waiting for it (bounded).
  std::optional<json::Value> envelope(const std::string& session, std::size_t index) {
    std::optional<json::Value> found;
    // `index` is zero-based among this session's envelopes only, so index 1 is that session's
    // second envelope whatever other sessions sent. The result is nullopt if the wait times out.
    wait([&] {
      std::size_t n = 0;
      for (const auto& [id, payload] : envelopes_) {
        if (id != session) continue;
        if (n++ == index) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> presence_bodies() {
    std::lock_guard lock(mutex_);
    return presence_bodies_;
  }

  // Public and atomic so a test can set it without the lock, which makes `closed()` report the
  // connection as gone.
  std::atomic<bool> closed_{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<std::string> presence_bodies_;
  std::vector<std::pair<std::string, json::Value>> envelopes_;
  std::deque<json::Value> inbound_;
  // By default grants are an empty list and presence answers with consent granted.
  std::string grants_ = "[]";
  std::string presence_answer_ = R"({"consent":true})";
};

}  // namespace zelvo::headless::testing
