// Engine instances sweeping at the same time, sharing one compiled data set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/text/StringConversion.h"
#include "engine/EngineTestSupport.h"

using namespace VexgardTest;

namespace {

TEST(EngineConcurrency, InstancesAndThreadsSweepTogether) {
  TempRoot root;
  CEngineFolder folder(root);
  folder.Write("eicar.ide", EicarDataFile());
  std::string infected = WriteFile(root / "files/eicar.zip", "");
  WriteZip(infected, {{"a.com", EicarText()}, {"b.txt", "fine"}});
  std::string clean = WriteFile(root / "files/clean.txt", "fine\n");

  // Two instances on their own threads, and a third thread that shares the
  // second instance; each checks every answer.
  CTestEngine first(folder, L"Concurrent-1");
  CTestEngine second(folder, L"Concurrent-2");
  ASSERT_EQ(first.Initialised(), S_OK);
  ASSERT_EQ(second.Initialised(), S_OK);
  // The recorder is not made for two threads at once.
  ASSERT_EQ(second->RegisterNotification(IID_ISweepNotify, nullptr, nullptr), S_OK);
  std::atomic<int> wrong{0};
  auto sweeper = [&](ISaviEngine* engine) {
    std::wstring dirty = PalderSoftware::Utf8ToWide(infected), fine = PalderSoftware::Utf8ToWide(clean);
    for (int i = 0; i < 40; ++i) {
      if (engine->SweepFile(dirty.c_str(), IID_ISweepResultList, nullptr) != SAVI_S_VIRUS_FOUND) ++wrong;
      if (engine->SweepFile(fine.c_str(), IID_ISweepResultList, nullptr) != S_OK) ++wrong;
    }
  };
  std::thread a(sweeper, first.Get()), b(sweeper, second.Get()), c(sweeper, second.Get());
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(wrong, 0);
  // The callback saw every sweep of its instance.
  EXPECT_EQ(first.notify.seen.size(), 40u * 2 + 40u);

  // Disinfections of different archives at the same time.
  auto cleaner = [&](ISaviEngine* engine, int n) {
    for (int i = 0; i < 5; ++i) {
      std::string copy = root / ("files/copy-" + std::to_string(n) + "-" + std::to_string(i) + ".zip");
      WriteFile(copy, ReadFile(infected));
      std::wstring wide = PalderSoftware::Utf8ToWide(copy);
      if (engine->DisinfectFile(wide.c_str(), IID_ISweepResultList, nullptr) != S_OK) ++wrong;
    }
  };
  std::thread d(cleaner, first.Get(), 1), e(cleaner, second.Get(), 2);
  d.join();
  e.join();
  EXPECT_EQ(wrong, 0);
  for (int n : {1, 2})
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(ZipMembers(root / ("files/copy-" + std::to_string(n) + "-" + std::to_string(i) + ".zip")),
                std::vector<std::string>{"b.txt"});
}

}  // namespace
