// Time behind one interface: a monotonic instant for deadlines and ages, and the wall clock in
// milliseconds since 1970-01-01T00:00:00Z for stored and exchanged times. Tests use `TestClock`
// and move time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelvo {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Milliseconds since 1970-01-01T00:00:00Z; 0 for a clock that reads before that.
  virtual std::uint64_t wall_ms() const = 0;
  // Sleeps for `d` of this clock's time.
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` (whose mutex `lock` holds) until notified or until `deadline` on this clock,
  // whichever comes first; spurious returns are allowed, so callers loop on their condition.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Instant deadline) = 0;
};

// The process's real clocks.
class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_ms() const override;
  void sleep_for(Duration d) override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Instant deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// The shared real clock.
Clock& real_clock();

// A clock that moves only when told. `sleep_for` advances it by the sleep (so polling loops run in
// simulated time). `wait_until` returns after a short real pause so the waiter re-checks both its
// condition and the clock, which another thread may have advanced; with `advance_waits` set it
// also moves the clock to the deadline, for single-threaded code that waits on a signal nobody
// raises.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::uint64_t wall_ms = 1'700'000'000'000) : wall_start_ms_(wall_ms) {}

  Instant now() const override { return Instant(Duration(offset_ns_.load())); }
  std::uint64_t wall_ms() const override {
    return wall_start_ms_ + static_cast<std::uint64_t>((offset_ns_.load() - kStart) / 1'000'000);
  }
  void sleep_for(Duration d) override { advance(d); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Instant deadline) override;

  void advance(Duration d) { offset_ns_.fetch_add(d.count()); }
  void set_advance_waits(bool on) { advance_waits_.store(on); }

 private:
  // The monotonic time starts one second after the clock's epoch, as a real one would.
  static constexpr std::int64_t kStart = 1'000'000'000;
  std::uint64_t wall_start_ms_;
  std::atomic<std::int64_t> offset_ns_{kStart};
  std::atomic<bool> advance_waits_{false};
};

// A one-shot stop notification. Raising it is permanent and wakes every waiter at once; waits are
// bounded by a deadline on the given clock. The owner may destroy it once a `wait_for` has
// returned true, even while the raising thread is still returning from `raise`.
class StopSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // True when raised before `d` has passed on `clock`.
  bool wait_for(Clock& clock, Duration d);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace zelvo
