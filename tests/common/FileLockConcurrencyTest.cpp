/*
 * Tests CFileLock. In one test, four threads each take an exclusive lock on one file 500 times,
 * with the file deleted on release; they must never overlap and every attempt must succeed. In the
 * other, a lock held by a forked child refuses even a shared request from the parent until the
 * child is killed and reaped.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/FileLock.h"
#include "common/platform/Win32Errors.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::TempRoot;

namespace {

// Lock files deleted on release race with holders that opened the file just
// before it went; the identity check must keep the holders one at a time.
TEST(FileLockConcurrency, DeleteOnReleaseKeepsHoldersOneAtATime) {
  constexpr int kRounds = 500;
  TempRoot root;
  const std::string path = root / "moniker.lck";
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CFileLock lock;
        // A failed lock skips the round, and entries then falls short of 4 * kRounds.
        if (!lock.Lock(path, FileLockMode::Exclusive, true, 10000, 0)) continue;
        int now = ++inside;
        int seen = mostInside.load();
        // Raises mostInside to now unless another thread already raised it as high; each failed
        // exchange refreshes seen.
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        ++entries;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(entries.load(), 4 * kRounds);
}

TEST(FileLockConcurrency, AnotherProcessHoldsTheLock) {
  TempRoot root;
  const std::string path = root / "moniker.lck";
  // The pipe tells the parent that the child holds the lock before the parent tries.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CFileLock lock;
    // The child keeps the lock until it is killed, since pause waits for a signal.
    char ok = lock.TryLock(path, FileLockMode::Exclusive, false) ? 1 : 0;
    [[maybe_unused]] ssize_t sent = ::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  CFileLock lock;
  EXPECT_FALSE(lock.TryLock(path, FileLockMode::Shared, false));
  // Even a shared request is refused while another process holds the lock exclusively.
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The holder's end frees the lock with it.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(lock.TryLock(path, FileLockMode::Exclusive, false));
}

}  // namespace
