/*
 * Tests CCriticalSection as a recursive lock shared by threads: the owner may lock again and must
 * unlock as many times, other threads can neither release it nor take it meanwhile, nested
 * CSyncLock guards work, and a blocked waiter gets in once the owner lets go.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/CriticalSection.h"

using namespace PalderSoftware;

namespace {

TEST(CriticalSectionConcurrency, OwnerMayEnterAgainOthersWait) {
  CCriticalSection section;
  ASSERT_TRUE(section.Lock());
  ASSERT_TRUE(section.Lock(0));
  bool otherGot = true, otherUnlocked = true;
  std::thread([&] {
    otherUnlocked = section.Unlock();  // not the owner: refused, nothing released
    otherGot = section.Lock(30);
  }).join();
  EXPECT_FALSE(otherUnlocked);
  EXPECT_FALSE(otherGot);

  EXPECT_TRUE(section.Unlock());
  std::thread([&] { otherGot = section.Lock(0); }).join();
  EXPECT_FALSE(otherGot) << "still held once";

  EXPECT_TRUE(section.Unlock());
  // Two Locks were matched by two Unlocks, so a third Unlock has nothing to release.
  EXPECT_FALSE(section.Unlock());
  std::thread([&] {
    otherGot = section.Lock(0);
    if (otherGot) section.Unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(CriticalSectionConcurrency, GuardsSharedData) {
  CCriticalSection section;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        CSyncLock outer(section);
        // The nested guard relies on re-entry; without it the thread would block on itself.
        CSyncLock inner(section);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 20000);
}

TEST(CriticalSectionConcurrency, WaiterGetsInWhenReleased) {
  CCriticalSection section;
  section.Lock();
  bool got = false;
  std::thread waiter([&] { got = section.Lock(10000); });
  // The pause gives the waiter time to block before the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  section.Unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
