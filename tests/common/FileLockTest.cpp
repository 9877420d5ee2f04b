/*
 * Tests CFileLock, a lock held on a named file in shared or exclusive mode, through TryLock, the
 * polling Lock, Release and the destructor. Each test works in a fresh TempRoot folder. A refused
 * lock leaves GetLastError at ERROR_SHARING_VIOLATION and the object unlocked, and a release frees
 * the name again. Lock takes a FakeClock, whose recorded waits show the polling schedule without
 * any real sleep.
 */
#include "common/platform/FileLock.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::FakeClock;
using VexgardTest::TempRoot;

namespace {

TEST(FileLock, ModesConflictAsReadersAndWritersDo) {
  TempRoot root;
  const std::string path = root / "moniker.lck";
  struct Case {
    FileLockMode held, wanted;
    bool granted;
  };
  // The four rows cover every pairing of the two modes; only shared with shared is granted.
  const Case cases[] = {
      {FileLockMode::Exclusive, FileLockMode::Exclusive, false},
      {FileLockMode::Exclusive, FileLockMode::Shared, false},
      {FileLockMode::Shared, FileLockMode::Exclusive, false},
      {FileLockMode::Shared, FileLockMode::Shared, true},
  };
  for (const Case& c : cases) {
    // Both objects are destroyed at the end of each iteration, which releases whatever they still
    // hold.
    CFileLock holder, other;
    ASSERT_TRUE(holder.TryLock(path, c.held, false));
    EXPECT_TRUE(holder.IsLocked());
    EXPECT_EQ(other.TryLock(path, c.wanted, false), c.granted);
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      EXPECT_FALSE(other.IsLocked());
      holder.Release();
      EXPECT_TRUE(other.TryLock(path, c.wanted, false)) << "free again after release";
    }
  }
}

TEST(FileLock, DeleteOnReleaseLeavesTheFileToRemainingSharers) {
  TempRoot root;
  const std::string path = root / "moniker.lck";
  {
    CFileLock lock;
    // The wide overload takes the same path, and Path() still compares equal to the UTF-8 form.
    ASSERT_TRUE(lock.TryLock(Utf8ToWide(path), FileLockMode::Exclusive, true));
    EXPECT_EQ(lock.Path(), path);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "deleted when the lock went";

  // Without delete-on-release the file stays after Release.
  CFileLock kept;
  ASSERT_TRUE(kept.TryLock(path, FileLockMode::Exclusive, false));
  kept.Release();
  EXPECT_TRUE(std::filesystem::exists(path));

  CFileLock first, second;
  // Both sharers ask for deletion, and the file goes only with the last of them.
  ASSERT_TRUE(first.TryLock(path, FileLockMode::Shared, true));
  ASSERT_TRUE(second.TryLock(path, FileLockMode::Shared, true));
  first.Release();
  EXPECT_TRUE(std::filesystem::exists(path)) << "still in use by the second sharer";
  second.Release();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, LockPollsWhileHeldUntilTheTimeOut) {
  TempRoot root;
  const std::string path = root / "store.lock";
  CFileLock holder;
  ASSERT_TRUE(holder.TryLock(path, FileLockMode::Exclusive, false));
  {
    FakeClock clock;
    CFileLock lock;
    // With a timeout of 50 and polls every 20, the waits are 20, 20 and then the 10 that are left.
    // They add up to exactly the timeout before Lock gives up with the holder's error.
    EXPECT_FALSE(lock.Lock(path, FileLockMode::Exclusive, false, 50, 20, clock));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(clock.Waits(), (std::vector<DWORD>{20, 20, 10}));
  }
  {
    FakeClock clock;
    // The callback sees the running wait count. Freeing the lock during the third wait lets the
    // next attempt succeed, long before the 300000 timeout.
    clock.OnWait([&](size_t count) {
      if (count == 3) holder.Release();
    });
    CFileLock lock;
    EXPECT_TRUE(lock.Lock(path, FileLockMode::Exclusive, false, 300000, 10, clock));
    EXPECT_EQ(clock.Waits().size(), 3u);
  }
  {
    // Failures other than a holder are not waited out.
    FakeClock clock;
    CFileLock lock;
    EXPECT_FALSE(lock.Lock(root / "no-folder/x.lck", FileLockMode::Exclusive, false, 300000, 10, clock));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(clock.Waits().empty());
  }
}

}  // namespace
