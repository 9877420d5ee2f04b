// The Status page against a scripted service: what it shows, how it polls,
// and what its button asks for.
#include <QPushButton>

#include "VexconfFixture.h"
#include "config/StatusPage.h"

using namespace PalderSoftware;
using namespace VexgardTest;

namespace {

// 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr std::int64_t kTuesdayEvening = 1700000000;

// Each test scripts the fake service through m_service.With, before or after Open(), and reads the
// page's fields by control id through the helpers of VexconfTest.
class StatusPageTest : public VexconfTest {
 protected:
  CStatusPage& Page() { return m_window->StatusPage(); }
  QPushButton* Button() { return Control<QPushButton>(1011); }
  // Refresh asks for one poll and then waits until the window's worker has no call outstanding, so
  // the checks that follow see that poll's answers and not the state from before it.
  void Refresh() {
    Page().RefreshStatus();
    Settle();
  }
};

TEST_F(StatusPageTest, ShowsTheServiceAnswersInTheirFormats) {
  m_service.With([](FakeServiceState& s) {
    s.releaseDate = kTuesdayEvening;
    s.lastUpdate = kTuesdayEvening;
    s.nextUpdate = kTuesdayEvening + 3600;
    s.status = L"Error: first line\r\nsecond line";
    s.log = {{kTuesdayEvening, L"Starting Vexgard Updater..."}, {kTuesdayEvening + 61, L"Vexgard up-to-date."}};
  });
  Open();
  EXPECT_EQ(Text(1009), "3.1");
  EXPECT_EQ(Text(1010), "4.50");
  EXPECT_EQ(Text(1012), "12");
  EXPECT_EQ(Text(1013), "Tuesday, 14 November 2023");
  // These fields show date and hour, while the release date shows the date only; nextUpdate is
  // 3600 seconds after lastUpdate, so the second field reads one hour later, 10:13 PM then 11:13
  // PM, under the UTC zone and C locale that the test main sets.
  EXPECT_EQ(Text(1007), "Tuesday, 14 November 2023, 10:13 PM");
  EXPECT_EQ(Text(1008), "Tuesday, 14 November 2023, 11:13 PM");
  EXPECT_EQ(Text(1006), "Error: first line  second line") << "each line-break character becomes one space";
  // Each log entry becomes its time as hh:mm:ss, four spaces, its text and CRLF; the second entry,
  // 61 seconds later, reads 22:13:20 plus 1:01, which is 22:14:21.
  EXPECT_EQ(Page().LogText(),
            L"22:13:20    Starting Vexgard Updater...\r\n22:14:21    Vexgard up-to-date.\r\n");
  EXPECT_EQ(Button()->text(), "Start Update") << "no accelerator once refreshed";
  EXPECT_TRUE(Button()->isEnabled());
  // A successful refresh records no message box.
  EXPECT_TRUE(m_presenter.shown.empty());
}

TEST_F(StatusPageTest, TimeZeroAndAnEmptyLog) {
  // The defaults: no update yet, release date 0, no log lines.
  Open();
  EXPECT_EQ(Text(1007), "") << "time 0 is no time, not 1970";
  EXPECT_EQ(Text(1008), "");
  EXPECT_EQ(Text(1013), "Thursday, 01 January 1970") << "the release date is formatted even when 0";
  // With no log lines the text is still one CRLF, not an empty string.
  EXPECT_EQ(Page().LogText(), L"\r\n");
}

TEST_F(StatusPageTest, PollsEverySecondWhileAnUpdateRunsAndEveryTenSecondsOtherwise) {
  Open();
  const QTimer& timer = Page().RefreshTimer();
  ASSERT_TRUE(timer.isActive());
  // Right after Open the timer already runs at the idle interval, because the default state has no
  // update running.
  EXPECT_EQ(timer.interval(), CStatusPage::kIdlePollMs);

  m_service.With([](FakeServiceState& s) { s.running = true; });
  Refresh();
  EXPECT_TRUE(timer.isActive());
  EXPECT_EQ(timer.interval(), CStatusPage::kRunningPollMs);
  EXPECT_EQ(Button()->text(), "Stop Update");

  m_service.With([](FakeServiceState& s) { s.running = false; });
  Refresh();
  EXPECT_EQ(timer.interval(), CStatusPage::kIdlePollMs);

  // Leaving the page stops polling; coming back refreshes at once.
  ShowTab(1);
  // Switching to tab 1 hides the Status page, and that stops its timer.
  EXPECT_FALSE(timer.isActive());
  // versionCalls counts the service's version queries, so this snapshot shows that coming back to
  // tab 0 makes exactly one new query.
  const int calls = m_service.State().versionCalls;
  m_service.With([](FakeServiceState& s) { s.engineVersion = L"3.2"; });
  ShowTab(0);
  EXPECT_EQ(m_service.State().versionCalls, calls + 1);
  EXPECT_EQ(Text(1009), "3.2");
  EXPECT_TRUE(timer.isActive());
}

TEST_F(StatusPageTest, TheButtonStartsAnUpdateAndThenStopsIt) {
  Open();
  Click(Button());
  ASSERT_TRUE(WaitFor([&] { return Button()->text() == "Stop Update"; }));
  EXPECT_EQ(m_service.State().starts, 1);
  EXPECT_EQ(Page().RefreshTimer().interval(), CStatusPage::kRunningPollMs) << "polling every second at once";

  Click(Button());
  ASSERT_TRUE(WaitFor([&] { return Button()->text() == "Start Update"; }));
  EXPECT_EQ(m_service.State().cancels, 1);
  // starts stays at 1 because the second click sends a cancel, not another start.
  EXPECT_EQ(m_service.State().starts, 1);
  EXPECT_EQ(Page().RefreshTimer().interval(), CStatusPage::kIdlePollMs);
}

TEST_F(StatusPageTest, AClickAfterTheUpdateFinishedMeanwhileOnlyRefreshes) {
  m_service.With([](FakeServiceState& s) { s.running = true; });
  Open();
  ASSERT_EQ(Button()->text(), "Stop Update");
  m_service.With([](FakeServiceState& s) { s.running = false; });
  // The button still offers Stop Update, but the service has stopped meanwhile, so the click only
  // refreshes: no start or cancel reaches the service, and the button turns back to Start Update.
  Click(Button());
  EXPECT_EQ(Button()->text(), "Start Update");
  auto state = m_service.State();
  EXPECT_EQ(state.starts, 0);
  EXPECT_EQ(state.cancels, 0);
}

TEST_F(StatusPageTest, AServiceThatGoesAwayGivesOneBoxAndThePageRecoversByItself) {
  Open();
  m_service.With([](FakeServiceState& s) { s.down = true; });
  Refresh();
  // The first failed poll records exactly one box, with the window's caption and the service's
  // error text.
  ASSERT_EQ(m_presenter.shown.size(), 1u);
  EXPECT_EQ(m_presenter.shown[0].caption, "Vexgard Console");
  EXPECT_EQ(m_presenter.shown[0].text,
            "Failed to get Sophos version info. Error 1722 - The RPC server is unavailable.\r\n");
  EXPECT_FALSE(Button()->isEnabled());
  EXPECT_EQ(Text(1009), "3.1") << "the fields keep what they showed";
  EXPECT_TRUE(Page().RefreshTimer().isActive()) << "it keeps asking";
  EXPECT_EQ(Page().RefreshTimer().interval(), 10000);

  // A second failed poll in the same outage adds no box.
  Refresh();
  EXPECT_EQ(m_presenter.shown.size(), 1u) << "one box for one outage";

  // Back again: the next tick shows the service's answers, without a click.
  m_service.With([](FakeServiceState& s) {
    s.down = false;
    s.engineVersion = L"3.2";
  });
  // The first successful poll after the outage enables the button again and updates the fields,
  // and it ends the outage, so the failure further down counts as a new one.
  Refresh();
  EXPECT_TRUE(Button()->isEnabled());
  EXPECT_EQ(Text(1009), "3.2");
  EXPECT_TRUE(Page().RefreshTimer().isActive());

  // A later outage is told again.
  m_service.With([](FakeServiceState& s) { s.down = true; });
  Refresh();
  EXPECT_EQ(m_presenter.shown.size(), 2u);
}

TEST_F(StatusPageTest, AFailedStartRequestStopsPolling) {
  Open();
  // Reachable for the refresh, gone for the request.
  m_service.With([](FakeServiceState& s) { s.status = L"before"; });
  // The refreshed signal comes from the click's own refresh, so the service goes down between that
  // refresh and the start request, and only the request fails.
  QObject::connect(&Page(), &CStatusPage::refreshed, [&] { m_service.With([](FakeServiceState& s) { s.down = true; }); });
  Click(Button());
  ASSERT_EQ(m_presenter.shown.size(), 1u);
  EXPECT_EQ(m_presenter.shown[0].text, "Failed to start Sophos update. Error 1722 - The RPC server is unavailable.\r\n");
  // A failed poll keeps the timer running, but a failed start request leaves it stopped.
  EXPECT_FALSE(Page().RefreshTimer().isActive());
}

TEST_F(StatusPageTest, ASlowServiceNeitherBlocksTheWindowNorPilesUpRefreshes) {
  Open();
  const int before = m_service.State().versionCalls;
  // Hold(true) makes the fake keep its answers back until it is released, so the first
  // RefreshStatus stays outstanding.
  m_service.Hold(true);
  m_service.With([](FakeServiceState& s) { s.engineVersion = L"3.2"; });
  Page().RefreshStatus();
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    ++ticks;
    Page().RefreshStatus();  // polls while one is outstanding are skipped
  });
  ticker.start(5);
  EXPECT_TRUE(WaitFor([&] { return ticks >= 20; })) << "the window's timers keep firing";
  // While the answer is held back, the field still shows the value from Open.
  EXPECT_EQ(Text(1009), "3.1");
  m_service.Hold(false);
  ticker.stop();
  Settle();
  EXPECT_EQ(Text(1009), "3.2");
  // Only one version query reached the service, even though the ticker fired at least twenty more
  // polls, so none of them is queued behind the held one.
  EXPECT_EQ(m_service.State().versionCalls, before + 1);
}

}  // namespace
