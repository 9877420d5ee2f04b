// The refresher: fresh scanner objects every interval, each refresh
// reported, and a prompt stop however long the interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "gateway/FakeScanner.h"
#include "gateway/common/PoolRefresher.h"
#include "support/ChildProcess.h"

using namespace VexgardTest;
using VexgardGateway::CPoolRefresher;
using VexgardGateway::CScannerPool;

namespace {

TEST(PoolRefresher, RefreshesEveryIntervalReportsFailuresAndStopsAtOnce) {
  ResetFakes();
  CScannerPool pool(CreateFake, nullptr);
  std::string error;
  // Acquiring once leaves one idle object in the pool before the refresher starts, so each refresh
  // has an object to replace; the size check further down expects exactly that one.
  ASSERT_TRUE(pool.Acquire(error)) << error;
  {
    std::mutex lock;
    std::vector<std::string> reports;
    // The callback runs on the refresher's own thread, so the list of reports is only touched
    // under the lock. A success is stored as "ok" and a failure as its reason text, which lets
    // count() look up either kind.
    CPoolRefresher refresher(pool, std::chrono::milliseconds(10), [&](bool refreshed, const std::string& why) {
      std::lock_guard<std::mutex> guard(lock);
      reports.push_back(refreshed ? "ok" : why);
    });
    auto count = [&](const std::string& what) {
      std::lock_guard<std::mutex> guard(lock);
      return std::count(reports.begin(), reports.end(), what);
    };
    {
      std::lock_guard<std::mutex> guard(g_versionLock);
      g_dataVersion = "2.0";
    }
    // Two reports of "ok" are awaited because the first may come from a refresh that started
    // before the version changed. The second refresh is sure to create its object under the new
    // data.
    EXPECT_TRUE(WaitUntil([&] { return count("ok") >= 2; }));
    EXPECT_EQ(pool.Versions().data, "2.0") << "a fresh object read the new data";
    EXPECT_EQ(pool.Size(), 1u) << "a fresh object takes the place of an idle one";
    // From here on a fresh object cannot be created, and the refresher must report the fake's
    // failure text instead of staying silent.
    g_initialiseFails = true;
    EXPECT_TRUE(WaitUntil([&] { return count("pSavi is null: no engine") >= 1; }));
  }
  // With an interval of one hour, the destructor must wake the waiting thread rather than wait out
  // the interval. The five-second bound is what checks that.
  auto started = std::chrono::steady_clock::now();
  {
    CPoolRefresher idle(pool, std::chrono::hours(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the stop waited out the interval";
  pool.Clear();
}

}  // namespace
