/*
 * Tests for TestClock and StopSignal: the test clock moves only through advance or sleep_for,
 * waits end at their deadline on either clock, a raise wakes a waiter at once, and a signal's
 * owner may destroy it as soon as a wait reports the raise.
 */
#include "zelvo/common/clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zelvo {
namespace {

TEST(TestClock, MovesOnlyWhenTold) {
  TestClock clock(5'000);
  const Instant start = clock.now();
  EXPECT_EQ(clock.wall_ms(), 5'000u);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.wall_ms(), 6'500u);
  clock.sleep_for(std::chrono::milliseconds(8));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1508));
}

TEST(StopSignal, WaitEndsAtDeadlineOnTheTestClock) {
  TestClock clock;
  StopSignal stop;
  // Moves the clock 100 s in all, well past the 5 s deadline. Each wait_until on the test clock
  // waits about 1 ms, so the waiter sees the deadline pass and returns false.
  std::thread advancer([&] {
    for (int i = 0; i < 100; ++i) {
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_FALSE(stop.wait_for(clock, std::chrono::seconds(5)));
  advancer.join();
}

TEST(StopSignal, RaiseWakesAWaiterAtOnce) {
  TestClock clock;  // never advanced: only the raise can end the wait
  StopSignal stop;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.raise();
  });
  EXPECT_TRUE(stop.wait_for(clock, std::chrono::hours(1)));
  raiser.join();
  EXPECT_TRUE(stop.raised());
  // Once raised, a zero-length wait still returns true, because the flag is checked before the
  // deadline.
  EXPECT_TRUE(stop.wait_for(clock, Duration::zero()));
}

TEST(StopSignal, OwnerMayDestroyItAsSoonAsAWaitSeesTheRaise) {
  for (int round = 0; round < 300; ++round) {
    auto stop = std::make_unique<StopSignal>();
    StopSignal* signal = stop.get();
    std::thread raiser([signal] { signal->raise(); });
    // Spins with zero-length waits until one sees the flag. The signal is then destroyed while
    // raise() may still be returning, which is allowed because raise notifies while holding the
    // lock.
    while (!stop->wait_for(real_clock(), Duration::zero())) {
    }
    stop.reset();  // the raiser may still be returning from raise()
    raiser.join();
  }
}

TEST(StopSignal, AdvanceWaitsLetsOneThreadTimeOut) {
  TestClock clock;
  // With advance_waits set, each wait_until moves the clock to the deadline itself, so one thread
  // can time out with no helper.
  clock.set_advance_waits(true);
  StopSignal stop;
  const Instant start = clock.now();
  EXPECT_FALSE(stop.wait_for(clock, std::chrono::seconds(5)));
  EXPECT_GE(clock.now() - start, std::chrono::seconds(5));
}

TEST(StopSignal, RealClockWaitIsBounded) {
  StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop.wait_for(real_clock(), std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace zelvo
