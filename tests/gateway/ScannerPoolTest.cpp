// The pool of scanner objects of one gateway process, over scanner objects
// of the test's own that refuse a second scan the way the plug-in's do.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/common/ScannerPool.h"

using VexgardGateway::CScannerPool;

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_released{0};
std::atomic<int> g_refusedInUse{0};
std::atomic<bool> g_initialiseFails{false};
std::string g_dataVersion = "1.0";
std::mutex g_versionLock;

class CFakeScanner : public IScanner {
 public:
  Vexscan::HRESULT QueryInterface(const Vexscan::GUID&, void**) override { return static_cast<Vexscan::HRESULT>(0x80004002); }
  Vexscan::ULONG AddRef() override { return ++m_references; }
  Vexscan::ULONG Release() override {
    Vexscan::ULONG left = --m_references;
    if (left == 0) {
      ++g_released;
      delete this;
    }
    return left;
  }
  std::int32_t Initialise(ScannerHostConfig*, ScannerInfo* info, CScannerString* error) override {
    if (g_initialiseFails) {
      *error = "pSavi is null: no engine";
      return -1;
    }
    std::lock_guard<std::mutex> guard(g_versionLock);
    info->engineVersion = "3.82";
    info->virusDataVersion = g_dataVersion.c_str();
    return 0;
  }
  std::int32_t ScanFile(const char*, CScannerString*, CScannerString* message) override {
    std::unique_lock<std::mutex> busy(m_busy, std::try_to_lock);
    if (!busy) {
      ++g_refusedInUse;
      *message = "Scanner is in use by another thread.";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }
  std::int32_t ScanAndCleanFile(const char*, CScannerString*) override { return 1; }
  std::int32_t Terminate() override { return 0; }
  std::uint32_t GetInterfaceVersion() override { return Vexscan::kScannerInterfaceVersion; }
  bool SetLogger(IScannerLogger*) override { return true; }

 private:
  std::atomic<Vexscan::ULONG> m_references{1};
  std::mutex m_busy;
};

IScanner* CreateFake(std::int32_t version) {
  if (version != static_cast<std::int32_t>(Vexscan::kScannerInterfaceVersion)) return nullptr;
  ++g_created;
  return new CFakeScanner;
}

class ScannerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_created = g_released = g_refusedInUse = 0;
    g_initialiseFails = false;
    g_dataVersion = "1.0";
  }
  std::int64_t now = 1000;
  CScannerPool::Clock clock = [this] { return now; };
};

TEST_F(ScannerPoolTest, ConcurrentRequestsEachGetAnObjectAndNoneIsRefusedAsInUse) {
  {
    CScannerPool pool(CreateFake, nullptr, 15, clock);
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
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_refusedInUse.load(), 0);
    EXPECT_LE(pool.Size(), 8u) << "never more objects than requests at once";
    EXPECT_EQ(pool.Idle(), pool.Size());
    EXPECT_EQ(pool.Versions().data, "1.0");
  }
  EXPECT_EQ(g_released.load(), g_created.load()) << "every object is released with the pool";
}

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
