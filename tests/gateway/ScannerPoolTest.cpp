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
  void SetUp() override { ResetFakes(); }
};

TEST_F(ScannerPoolTest, AFreshObjectReadsNewVersionsWithoutGrowingThePool) {
  CScannerPool pool(CreateFake, nullptr);
  std::string error;
  { auto a = pool.Acquire(error); auto b = pool.Acquire(error); }
  ASSERT_EQ(pool.Size(), 2u);
  {
    std::lock_guard<std::mutex> guard(g_versionLock);
    g_dataVersion = "2.0";
  }
  { auto lease = pool.Acquire(error); }
  EXPECT_EQ(pool.Versions().data, "1.0") << "requests reuse the objects they find";
  EXPECT_TRUE(pool.Refresh(error));
  EXPECT_EQ(pool.Versions().data, "2.0");
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Idle(), 2u);
  EXPECT_EQ(g_created.load(), 3);
  EXPECT_EQ(g_released.load(), 1) << "the longest idle object made way for the fresh one";

  // With every object lent, the fresh one is one more.
  auto a = pool.Acquire(error);
  auto b = pool.Acquire(error);
  EXPECT_TRUE(pool.Refresh(error));
  EXPECT_EQ(pool.Size(), 3u);
}

TEST_F(ScannerPoolTest, AnObjectThatCannotBindIsNotKept) {
  CScannerPool pool(CreateFake, nullptr);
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

  // A refresh that cannot bind leaves the pool as it was.
  g_initialiseFails = true;
  EXPECT_FALSE(pool.Refresh(error));
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_TRUE(pool.Acquire(error));
}

TEST_F(ScannerPoolTest, APlugInThatIsNotThereIsReported) {
  std::string error;
  EXPECT_EQ(VexgardGateway::CScannerPlugin::Load("/nonexistent/Vexscan.so", error), nullptr);
  EXPECT_NE(error.find("/nonexistent/Vexscan.so cannot be loaded"), std::string::npos) << error;
}

}  // namespace
