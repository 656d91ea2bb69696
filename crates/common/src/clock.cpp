#include "zelvo/common/clock.hpp"

#include <thread>

namespace zelvo {

std::uint64_t RealClock::wall_ms() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void RealClock::sleep_for(Duration d) {
  std::this_thread::sleep_for(d);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

void TestClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           Instant deadline) {
  if (now() >= deadline) return;
  cv.wait_for(lock, std::chrono::milliseconds(1));
  if (advance_waits_.load()) {
    const Instant current = now();
    if (current < deadline) advance(deadline - current);
  }
}

void StopSignal::raise() {
  // Notified under the lock: a waiter that sees the flag may destroy the signal as soon as it
  // holds the lock, so nothing of it may be touched after the lock is let go.
  std::lock_guard lock(mutex_);
  raised_.store(true, std::memory_order_release);
  cv_.notify_all();
}

bool StopSignal::wait_for(Clock& clock, Duration d) {
  const Instant deadline = clock.now() + d;
  std::unique_lock lock(mutex_);
  while (!raised_.load(std::memory_order_acquire)) {
    if (clock.now() >= deadline) return false;
    clock.wait_until(lock, cv_, deadline);
  }
  return true;
}

}  // namespace zelvo
