// The pool of scanner objects of one gateway process, over scanner objects
// of the test's own.
#include <gtest/gtest.h>

#include <mutex>

#include "gateway/FakeScanner.h"
#include "gateway/common/ScannerPool.h"

using VexgardGateway::CScannerPool;
using namespace VexgardTest;

namespace {

class ScannerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakes();
  }
  std::int64_t now = 1000;
  CScannerPool::Clock clock = [this] { return now; };
};

TEST_F(ScannerPoolTest, AFreshObjectReadsNewVersionsWithoutGrowingThePool) {
  CScannerPool pool(CreateFake, nullptr, 15, clock);
  std::string error;
  { auto a = pool.Acquire(error); auto b = pool.Acquire(error); }
  ASSERT_EQ(pool.Size(), 2u);
  {
    std::lock_guard<std::mutex> guard(g_versionLock);
    g_dataVersion = "2.0";
  }
  { auto lease = pool.Acquire(error); }
  EXPECT_EQ(pool.Versions().data, "1.0") << "objects are reused until the interval has passed";
  now += 15;
  { auto lease = pool.Acquire(error); }
  EXPECT_EQ(pool.Versions().data, "2.0");
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(g_created.load(), 3);
  EXPECT_EQ(g_released.load(), 1) << "the idle object made way for the fresh one";
}

TEST_F(ScannerPoolTest, AnObjectThatCannotBindIsNotKept) {
  CScannerPool pool(CreateFake, nullptr, 15, clock);
  g_initialiseFails = true;
  std::string error;
  EXPECT_FALSE(pool.Acquire(error));
  EXPECT_EQ(error, "pSavi is null: no engine");
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_EQ(g_released.load(), 1);

  // Once an engine is there, the next request scans.
  g_initialiseFails = false;
  error.clear();
  EXPECT_TRUE(pool.Acquire(error));
  EXPECT_EQ(error, "");

  // A refresh that cannot bind leaves the request the object at hand.
  now += 30;
  g_initialiseFails = true;
  CScannerPool::CLease kept = pool.Acquire(error);
  EXPECT_TRUE(kept);
  EXPECT_EQ(error, "");
  EXPECT_EQ(pool.Size(), 1u);
}

TEST_F(ScannerPoolTest, APlugInThatIsNotThereIsReported) {
  std::string error;
  EXPECT_EQ(VexgardGateway::CScannerPlugin::Load("/nonexistent/Vexscan.so", error), nullptr);
  EXPECT_NE(error.find("/nonexistent/Vexscan.so cannot be loaded"), std::string::npos) << error;
}

}  // namespace
