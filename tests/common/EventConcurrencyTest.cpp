/*
 * Tests CEvent across threads. A Set in one thread wakes WaitForAnyEvent in another, which reports
 * the index of the set event. An auto-reset event lets exactly one of several waiters through per
 * Set, while a manual-reset event lets all of them through.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/Event.h"

using namespace PalderSoftware;
using namespace std::chrono_literals;

namespace {

// Threads that each wait once on the event and count their release.
std::vector<std::thread> StartWaiters(CEvent& event, std::atomic<int>& released, int count) {
  std::vector<std::thread> waiters;
  for (int i = 0; i < count; ++i) {
    waiters.emplace_back([&event, &released] {
      // The 10 s limit stops a broken event from hanging the test; a timeout simply leaves
      // released uncounted.
      if (event.Lock(10000)) ++released;
    });
  }
  return waiters;
}

TEST(EventConcurrency, SetInOneThreadWakesAWaiterInAnother) {
  CEvent stop(false, true), update(false, true);
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    update.Set();
  });
  auto start = std::chrono::steady_clock::now();
  // WAIT_OBJECT_0 + 1 names update, the second event in the list.
  EXPECT_EQ(WaitForAnyEvent({&stop, &update}, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  setter.join();
}

TEST(EventConcurrency, AutoResetReleasesOneWaiterPerSet) {
  CEvent event(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters = StartWaiters(event, released, 3);
  for (int expected = 1; expected <= 3; ++expected) {
    event.Set();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (released.load() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // room for a wrong second release to show
    EXPECT_EQ(released.load(), expected);
  }
  for (auto& waiter : waiters) waiter.join();
}

TEST(EventConcurrency, ManualResetReleasesEveryWaiter) {
  CEvent event(false, true);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters = StartWaiters(event, released, 3);
  // Gives the waiters time to block, though a set manual-reset event would let late ones through
  // anyway.
  std::this_thread::sleep_for(20ms);
  event.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
}

}  // namespace
