// A reload storm: eight objects on four threads scan without pause while the
// published engine flips between two folders at every full check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "scanner/ScannerTestSupport.h"
#include "scanner/ScannerTexts.h"

using namespace VexgardTest;

namespace {

TEST(ScannerReloadConcurrencyTest, ObjectsScanThroughReloadsWithoutDeadlockOrWrongVerdicts) {
  CScannerInstall product;
  std::string first = product.AddEngine("1", SAVI_LIBRARY, {{"main.vdl", EicarDataFile()}});
  std::string second = product.AddEngine("2", SAVI_LIBRARY, {{"main.vdl", EicarDataFile()}});
  product.Publish(first, "e1");
  std::string clean = WriteFile(product.files + "/clean.txt", "clean");
  std::string eicar = WriteFile(product.files + "/eicar.com", EicarText());

  constexpr int kObjects = 8;
  constexpr int kThreads = 4;
  constexpr int kScansPerThread = 60;
  CRecordingLogger logger;
  std::vector<ScannerPtr> scanners;
  for (int i = 0; i < kObjects; ++i) {
    scanners.push_back(NewScanner());
    scanners.back()->SetLogger(&logger);
    ASSERT_EQ(Initialise(*scanners.back()), 0);
  }

  std::atomic<int> done{0}, busy{0}, wrong{0};
  constexpr int kFlips = 12;
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    for (int flip = 1; flip <= kFlips; ++flip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      product.Publish(flip % 2 ? second : first, "e" + std::to_string(flip));
      product.PassFullCheck();
    }
    published = true;
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kScansPerThread || !published; ++i) {
        // Threads share objects: a busy object is refused, never waited for.
        Vexscan::IScanner& scanner = *scanners[(t * 3 + i) % kObjects];
        bool infected = i % 2 == 0;
        ScanOutcome outcome = Scan(scanner, infected ? eicar : clean);
        if (outcome.code == -1 && outcome.message == PalderSoftware::ScannerTexts::kBusy) {
          ++busy;
        } else if (outcome.code != (infected ? 1 : 0)) {
          ++wrong;
          ADD_FAILURE() << outcome.code << " " << outcome.message;
        }
        ++done;
      }
    });
  }
  publisher.join();
  for (auto& worker : workers) worker.join();
  EXPECT_GE(done, kThreads * kScansPerThread);
  EXPECT_EQ(wrong, 0);
  // Threads meet on shared objects by design, more often while one rebinds:
  // under ThreadSanitizer a rebind is slow and the share refused moves
  // between a fifth and a half from run to run. Most scans must still run.
  EXPECT_LT(busy, done * 3 / 4);
  // The storm did reload: several full checks found a new engine.
  EXPECT_GE(logger.Count("Library needs to be unloaded."), 2u);
  std::printf("%d scans, %d refused as busy, %zu reloads\n", done.load(), busy.load(),
              logger.Count("Library needs to be unloaded."));
}

}  // namespace
