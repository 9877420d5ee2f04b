// The service's state under concurrent control calls while the schedule loop
// runs checks: the procedures are called directly from ten threads (the
// transport is not ours to test here), so ThreadSanitizer sees every access.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "updater/control/ControlService.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;

namespace {

// Each check changes what the procedures read.
class BusySteps : public IUpdateSteps {
 public:
  void InstallInitialEngine(const UpdateJob&) override {}
  void QueryEngineInfo(const UpdateJob& job) override {
    // The atomic increment gives each check its own n, so each check stores different records: the
    // third check stores version "1.3" with count 3. The procedures reading these records
    // therefore race with a real change.
    int n = ++m_queries;
    job.store.SetRecords({L"1." + std::to_wstring(n), L"5.100", static_cast<DWORD>(n), 0},
                          {{L"data.ide", L"IDE", 0, L"Success"}});
  }
  // The status text changes before and after the query, and a log line is added, so status and log
  // readers on other threads see values that move during the run.
  void CheckForUpdates(const UpdateJob& job) override {
    job.report.SetStatusText(L"Checking for updates...");
    job.report.Log(2, "Checking for updates...");
    QueryEngineInfo(job);
    job.report.SetStatusText(L"Vexgard up-to-date.");
  }
  void ExpireEngines(const UpdateJob&) override {}

 private:
  std::atomic<int> m_queries{0};
};

// Polls quickly so the loop runs many checks during the test.
class QuickWait : public IScheduleWait {
 public:
  DWORD WaitForStopOrUpdate(CEvent& stop, CEvent& updateNow, DWORD) override {
    // The interval passed in is ignored and the wait times out after 1 ms, so the loop starts a
    // new check almost at once unless stop is set.
    return WaitForAnyEvent({&stop, &updateNow}, 1);
  }
};

TEST(ControlServiceConcurrency, ProceduresAndTheLoopShareTheStateSafely) {
  VexgardTest::TempRoot root;
  VexgardTest::InstallProduct(root);
  QuickWait wait;
  BusySteps steps;
  CVexfetch service({SystemClock(), wait, steps});
  ASSERT_TRUE(service.StartUp());
  // The loop runs on its own thread from StartUp until Stop. The procedures below share the
  // service with it.
  std::thread loop([&] { service.ScheduleLoop(); });

  CControlService control(service);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  // Ten callers make 40 calls each. (c + i) % 6 rotates the procedure, so different threads call
  // different ones at once: caller 3 at i = 2 gives 5, the default case.
  for (int c = 0; c < 10; ++c) {
    callers.emplace_back([&, c] {
      vexgard::rpc::Empty empty;
      for (int i = 0; i < 40; ++i) {
        switch ((c + i) % 6) {
          case 0: {
            vexgard::rpc::GetUpdaterStatusReply reply;
            // No transport context exists, since the procedures are called directly.
            control.GetUpdaterStatus(nullptr, &empty, &reply);
            failures += !reply.result();
            break;
          }
          case 1: {
            vexgard::rpc::GetUpdaterLogEntriesReply reply;
            control.GetUpdaterLogEntries(nullptr, &empty, &reply);
            // A reply holding more than ten log entries counts as a failure.
            failures += reply.num_entries() > 10;
            break;
          }
          case 2: {
            vexgard::rpc::GetSophosVersionInfoReply reply;
            control.GetSophosVersionInfo(nullptr, &empty, &reply);
            failures += !reply.result();
            break;
          }
          case 3: {
            vexgard::rpc::GetSophosIDEDetailsReply reply;
            control.GetSophosIDEDetails(nullptr, &empty, &reply);
            failures += !reply.result();
            break;
          }
          case 4: {
            vexgard::rpc::SetUpdaterSettingsRequest request;
            // Each caller writes values tagged with its index, so concurrent writes differ: caller
            // 7 sends interval 607 and port 3007.
            request.set_update_interval(600 + c);
            request.set_proxy_server("proxy" + std::to_string(c));
            request.set_proxy_port(3000 + c);
            request.set_proxy_user("user" + std::to_string(c));
            request.set_proxy_password("<zpmossyr>");
            vexgard::rpc::SetUpdaterSettingsReply reply;
            control.SetUpdaterSettings(nullptr, &request, &reply);
            failures += !reply.result();
            break;
          }
          default: {
            control.StartUpdate(nullptr, &empty, &empty);
            vexgard::rpc::GetUpdaterSettingsReply reply;
            control.GetUpdaterSettings(nullptr, &empty, &reply);
            failures += !reply.result();
            break;
          }
        }
      }
    });
  }
  // Callers are joined before Stop, so no call overlaps shutdown. Stop lets ScheduleLoop return,
  // so the join ends.
  for (auto& t : callers) t.join();
  service.Stop();
  loop.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
