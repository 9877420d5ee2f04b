/*
 * Drives CVexfetch's schedule loop with a fake clock, a wait that never blocks, and update steps
 * that only record what they are asked to do. The fixture links the three to the service by
 * back-pointers, installs the product into a temporary root and opens its registry key. Each test
 * can then seed the last-update time or interval before StartUp and ScheduleLoop run. The loop
 * ends once the wait, after a set number of time-outs, or a step during a check calls Stop. Tests
 * then read the recorded counts, check times, registry values and recent messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/base/PalderException.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "support/FakeClock.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;
namespace PK = PalderSoftware::ProductKey;

namespace {

// A wait that answers from the events at once; a time-out moves the clock on
// by the poll interval and counts. After `timeoutsBeforeStop` time-outs it
// asks the service to stop.
class InstantWait : public IScheduleWait {
 public:
  explicit InstantWait(VexgardTest::FakeClock& clock) : m_clock(clock) {}
  // The stop event is tested before update-now, so a stop wins when both are signalled. The fake
  // clock moves only here, 15 seconds per time-out.
  DWORD WaitForStopOrUpdate(CEvent& stop, CEvent& updateNow, DWORD timeoutMs) override {
    EXPECT_EQ(timeoutMs, 15000u);
    if (stop.Lock(0)) {
      stop.Set();  // keep it set, as a manual-reset event stays
      return WAIT_OBJECT_0;
    }
    if (updateNow.Lock(0)) {
      // Set again after the zero-time test, as with the stop event.
      updateNow.Set();
      return WAIT_OBJECT_0 + 1;
    }
    m_clock.AdvanceSeconds(15);
    ++timeouts;
    // The time-out that reaches the limit requests the stop and still reports WAIT_TIMEOUT.
    if (timeouts >= timeoutsBeforeStop && service) service->Stop();
    return WAIT_TIMEOUT;
  }
  int timeouts = 0;
  int timeoutsBeforeStop = 1000;
  CVexfetch* service = nullptr;

 private:
  VexgardTest::FakeClock& m_clock;
};

class RecordingSteps : public IUpdateSteps {
 public:
  void InstallInitialEngine(const UpdateJob&) override { ++installs; }
  void QueryEngineInfo(const UpdateJob&) override { ++queries; }
  // Recording the clock time and the time-out count shows on which poll the check ran. duringCheck
  // lets a test act on the service while the check runs.
  void CheckForUpdates(const UpdateJob&) override {
    checkTimes.push_back(clock->Now());
    checkAfterTimeouts.push_back(wait->timeouts);
    EXPECT_TRUE(service->IsUpdateRunning());
    if (duringCheck) duringCheck(*service);
  }
  void ExpireEngines(const UpdateJob&) override { ++expiries; }

  int installs = 0, queries = 0, expiries = 0;
  std::vector<std::int64_t> checkTimes;
  std::vector<int> checkAfterTimeouts;
  std::function<void(CVexfetch&)> duringCheck;
  CVexfetch* service = nullptr;
  VexgardTest::FakeClock* clock = nullptr;
  InstantWait* wait = nullptr;
};

class ScheduleLoopTest : public ::testing::Test {
 protected:
  // m_wait takes m_clock and m_service takes all three, so the members must be declared clock,
  // wait and steps before service. The pointers are set afterwards because these objects refer to
  // each other.
  ScheduleLoopTest() : m_wait(m_clock), m_service({m_clock, m_wait, m_steps}) {
    m_steps.clock = &m_clock;
    m_steps.wait = &m_wait;
    m_wait.service = &m_service;
    m_steps.service = &m_service;
    VexgardTest::InstallProduct(m_root);
    m_key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
  }
  void StartAndLoop() {
    ASSERT_TRUE(m_service.StartUp());
    m_service.ScheduleLoop();
  }

  VexgardTest::TempRoot m_root;
  VexgardTest::FakeClock m_clock;
  InstantWait m_wait;
  RecordingSteps m_steps;
  CVexfetch m_service;
  CRegistryKey m_key;
};

// With no last update stored, the check comes on the first time-out; LastUpdate then holds the
// check time and nextUpdate is that time plus 3600.
TEST_F(ScheduleLoopTest, FirstCheckOnTheFirstTimeOutWhenNeverUpdated) {
  m_wait.timeoutsBeforeStop = 3;
  StartAndLoop();
  EXPECT_EQ(m_steps.installs, 1);
  EXPECT_EQ(m_steps.queries, 1);
  ASSERT_EQ(m_steps.checkAfterTimeouts.size(), 1u);
  EXPECT_EQ(m_steps.checkAfterTimeouts[0], 1);
  EXPECT_EQ(m_steps.expiries, 1);
  DWORD last = 0;
  m_key.QueryDword(PK::kLastUpdate, last, 0);
  EXPECT_EQ(last, static_cast<DWORD>(m_steps.checkTimes[0]));
  EXPECT_EQ(m_service.Settings().Block().nextUpdate, m_steps.checkTimes[0] + 3600);
}

// A check 60 s ago with a 600 s interval is due 540 s on, which 15-second polls first reach at the
// 36th time-out.
TEST_F(ScheduleLoopTest, WaitsOutTheIntervalAfterARecentCheck) {
  m_key.SetDword(PK::kUpdateInterval, 600);
  m_key.SetDword(PK::kLastUpdate, static_cast<DWORD>(m_clock.Now() - 60));
  std::int64_t due = m_clock.Now() - 60 + 600;
  m_wait.timeoutsBeforeStop = 40;
  StartAndLoop();
  ASSERT_EQ(m_steps.checkTimes.size(), 1u);
  EXPECT_GE(m_steps.checkTimes[0], due);
  EXPECT_LT(m_steps.checkTimes[0], due + 15) << "the check runs on the first poll after it is due";
  EXPECT_EQ(m_steps.checkAfterTimeouts[0], 36);  // nine minutes of 15-second polls
}

// A last update a day ahead of the clock gives the same first-time-out check as none at all.
TEST_F(ScheduleLoopTest, LastUpdateInTheFutureCountsAsNever) {
  m_key.SetDword(PK::kLastUpdate, static_cast<DWORD>(m_clock.Now() + 86400));
  m_wait.timeoutsBeforeStop = 2;
  StartAndLoop();
  ASSERT_EQ(m_steps.checkAfterTimeouts.size(), 1u);
  EXPECT_EQ(m_steps.checkAfterTimeouts[0], 1);
}

// Two requests made while a check runs leave nothing pending, so four time-outs pass with one
// check.
TEST_F(ScheduleLoopTest, UpdateNowDuringACheckIsDropped) {
  m_steps.duringCheck = [](CVexfetch& service) {
    service.RequestUpdateNow();
    service.RequestUpdateNow();
  };
  m_wait.timeoutsBeforeStop = 4;
  StartAndLoop();
  EXPECT_EQ(m_steps.checkTimes.size(), 1u) << "the requests made during the check start nothing";
}

// A request made before the loop starts runs the check before any time-out, although the last
// update was only 10 s ago.
TEST_F(ScheduleLoopTest, UpdateNowStartsACheckAtOnce) {
  m_key.SetDword(PK::kLastUpdate, static_cast<DWORD>(m_clock.Now() - 10));
  m_service.RequestUpdateNow();
  m_wait.timeoutsBeforeStop = 1;
  StartAndLoop();
  ASSERT_EQ(m_steps.checkAfterTimeouts.size(), 1u);
  EXPECT_EQ(m_steps.checkAfterTimeouts[0], 0);
  auto messages = m_service.RecentMessages();
  bool triggered = false;
  for (const auto& m : messages) triggered |= m.message == L"Update now triggered.";
  EXPECT_TRUE(triggered);
}

// Stop called from within a check does not cut it short.
TEST_F(ScheduleLoopTest, StopDuringACheckIsHonouredWhenItEnds) {
  m_steps.duringCheck = [](CVexfetch& service) { service.Stop(); };
  StartAndLoop();
  ASSERT_EQ(m_steps.checkTimes.size(), 1u);
  EXPECT_EQ(m_steps.expiries, 1) << "the check ran to its end";
  DWORD last = 0;
  m_key.QueryDword(PK::kLastUpdate, last, 0);
  EXPECT_NE(last, 0u) << "and its times were recorded";
  EXPECT_FALSE(m_service.IsUpdateRunning());
}

// An exception thrown by a step is logged with its text, and the next update is still set 3600 s
// after the check.
TEST_F(ScheduleLoopTest, AFailedCheckIsReportedAndTimedLikeAGoodOne) {
  m_steps.duringCheck = [](CVexfetch&) { throw CPalderException("server on fire"); };
  m_wait.timeoutsBeforeStop = 2;
  StartAndLoop();
  auto messages = m_service.RecentMessages();
  ASSERT_FALSE(messages.empty());
  bool reported = false;
  for (const auto& m : messages) reported |= m.message == L"Unexpected update error: server on fire";
  EXPECT_TRUE(reported);
  EXPECT_EQ(m_service.Settings().Block().nextUpdate, m_steps.checkTimes[0] + 3600);
}

// Of twelve logged messages only the last ten, numbers 3 to 12, are kept, oldest first.
TEST_F(ScheduleLoopTest, KeepsTheLastTenMessagesInOrder) {
  for (int i = 1; i <= 12; ++i) m_service.Log(2, "message %d", i);
  auto messages = m_service.RecentMessages();
  ASSERT_EQ(messages.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(messages[static_cast<size_t>(i)].message, L"message " + std::to_wstring(i + 3));
}

}  // namespace
