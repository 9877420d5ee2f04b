// Many requests at once on one pool: each gets an object of its own, none is
// refused as "in use", and the pool grows no larger than the requests.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gateway/FakeScanner.h"
#include "gateway/common/ScannerPool.h"

using VexgardGateway::CScannerPool;
using namespace VexgardTest;

namespace {

TEST(ScannerPoolConcurrencyTest, ConcurrentRequestsEachGetAnObjectAndNoneIsRefusedAsInUse) {
  ResetFakes();
  {
    CScannerPool pool(CreateFake, nullptr);
    // Fresh objects come and go while the requests scan.
    std::atomic<bool> done{false};
    std::thread refresher([&] {
      std::string error;
      while (!done) {
        pool.Refresh(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          std::string error;
          CScannerPool::CLease lease = pool.Acquire(error);
          CScannerString virus, message;
          if (!lease || lease->ScanFile("x", &virus, &message) != 0) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    refresher.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_refusedInUse.load(), 0);
    EXPECT_LE(pool.Size(), 9u) << "never more objects than requests at once, and the fresh one";
    EXPECT_EQ(pool.Idle(), pool.Size());
  }
  EXPECT_EQ(g_released.load(), g_created.load()) << "every object is released with the pool";
}

}  // namespace
