// The window around the pages: its title and tabs, the About page and
// dialog, help, and the start-up's connection test.
#include <QGroupBox>
#include <QLabel>
#include <QApplication>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>

#include "VexconfFixture.h"
#include "config/AboutPage.h"
#include "config/HelpWindow.h"
#include "config/RpcControl.h"
#include "config/VexconfApp.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using namespace VexgardTest;

namespace {

// Index of the About tab, the third of the three tabs.
constexpr int kAboutTab = 2;

class WindowTest : public VexconfTest {
 protected:
  // Reads the four columns of each top-level row of control 1034, so whole lists can be compared
  // at once.
  std::vector<QStringList> Rows() {
    std::vector<QStringList> rows;
    auto* list = Control<QTreeWidget>(1034);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QStringList row;
      for (int column = 0; column < 4; ++column) row << list->topLevelItem(i)->text(column);
      rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(WindowTest, TitleTabsAndButtons) {
  Open();
  EXPECT_EQ(m_window->windowTitle(), "Vexgard 64 bit");
  ASSERT_EQ(m_window->Tabs()->count(), 3);
  EXPECT_EQ(m_window->Tabs()->tabText(0), "Status");
  EXPECT_EQ(m_window->Tabs()->tabText(1), "Settings");
  EXPECT_EQ(m_window->Tabs()->tabText(2), "About");
  EXPECT_FALSE(m_window->ApplyButton()->isEnabled()) << "nothing changed yet";
  EXPECT_FALSE(m_window->windowIcon().isNull());
}

TEST_F(WindowTest, TheAboutPageListsEachIdeOnceHoweverOftenItIsShown) {
  // Each row shows an entry's first, second and fourth fields, then the third formatted as a day
  // and date.
  m_service.With([](FakeServiceState& s) {
    s.ides = {{L"eicar.ide", L"IDE", 0, L"Loaded"}, {L"vdl.ide", L"IDE", 1700000000, L"Loaded"}};
  });
  Open(kAboutTab);
  EXPECT_EQ(Control<QGroupBox>(1031)->title(), "About Vexgard");
  EXPECT_EQ(Control<QLabel>(1002)->text(), "Vexgard Console 64 bit");
  EXPECT_EQ(Control<QLabel>(1000)->text(), "Version 1.1.5.1710");
  auto* list = Control<QTreeWidget>(1034);
  ASSERT_EQ(list->columnCount(), 4);
  EXPECT_EQ(list->headerItem()->text(0), "Name");
  EXPECT_EQ(list->headerItem()->text(3), "Date");
  const std::vector<QStringList> expected = {{"eicar.ide", "IDE", "Loaded", "Thursday, 01 January 1970"},
                                             {"vdl.ide", "IDE", "Loaded", "Tuesday, 14 November 2023"}};
  EXPECT_EQ(Rows(), expected);
  // Switching away and back three times must not add duplicates; the service is asked again each
  // time, so at least four calls are counted.
  for (int round = 0; round < 3; ++round) {
    ShowTab(0);
    ShowTab(kAboutTab);
  }
  EXPECT_EQ(Rows(), expected);
  EXPECT_GE(m_service.State().ideCalls, 4);

  // Gone: one box, and the rows stay.
  m_service.With([](FakeServiceState& s) { s.down = true; });
  m_window->AboutPage().RefreshIdeList();
  Settle();
  // The failure shows exactly one box, carrying the service's error text unchanged.
  ASSERT_EQ(m_presenter.shown.size(), 1u);
  EXPECT_EQ(m_presenter.shown[0].text,
            "Failed to get sophos ide details. Error 1722 - The RPC server is unavailable.\r\n");
  EXPECT_EQ(Rows(), expected);
}

TEST_F(WindowTest, TheAboutDialogShowsTheSameLines) {
  Open();
  // Clicking About opens a dialog with its own labels 1002, 1000 and 1001, found by object name,
  // which must match the page's.
  m_window->AboutButton()->click();
  ASSERT_NE(m_window->AboutDialog(), nullptr);
  auto* dialog = m_window->AboutDialog();
  EXPECT_EQ(dialog->windowTitle(), "About Vexgard");
  EXPECT_EQ(dialog->findChild<QLabel*>("1002")->text(), "Vexgard Console 64 bit");
  EXPECT_EQ(dialog->findChild<QLabel*>("1000")->text(), "Version 1.1.5.1710");
  EXPECT_EQ(dialog->findChild<QLabel*>("1001")->text(), m_window->findChild<QLabel*>("1001")->text());
}

TEST_F(WindowTest, F1OpensTheCurrentPagesTopicFromTheHelpFolder) {
  Open();
  const char* const topics[] = {"Status.htm", "Settings.htm", "About_tab.htm"};
  for (int tab = 0; tab < 3; ++tab) {
    ShowTab(tab);
    // F1 is sent to the current page with the window made active; each tab must open its own topic
    // file under HELP_FOLDER and show non-empty text.
    QApplication::setActiveWindow(m_window.get());
    QTest::keyClick(m_window->Tabs()->currentWidget(), Qt::Key_F1);
    ASSERT_NE(m_window->HelpWindow(), nullptr);
    QTextBrowser* browser = m_window->HelpWindow()->Browser();
    EXPECT_EQ(browser->source().toLocalFile(), QString(HELP_FOLDER "/") + topics[tab]);
    EXPECT_FALSE(browser->toPlainText().isEmpty());
  }
}

TEST(VexconfStartTest, AServiceThatIsNotRunningGivesOnlyTheConnectionFailure) {
  TempRoot root;  // nothing listens under it
  CRpcControl control;
  // Binding succeeds though nothing listens, so the failure only appears once Run talks to the
  // service.
  ASSERT_TRUE(control.Bind(L"VexgardUpdater_RPC64"));
  CRecordingPresenter presenter;
  // Run returns 1 and shows one box, the connection failure, with no further errors after it.
  EXPECT_EQ(CVexconfApp(control, presenter).Run(), 1);
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(presenter.shown[0].caption, "Vexgard Console");
  EXPECT_EQ(presenter.shown[0].text,
            "Failed to connect to Palder Sophos Updater service.\n\nPlease ensure the service is running.");
}

// A service that is there but answers later than the client waits.
class CBusyService : public CFakeVexfetch {
 public:
  // Throws the error the client gives when the service answers too late.
  bool GetSophosVersionInfo(std::wstring&, std::wstring&, std::int32_t&, std::int64_t&) override {
    throw CRPCException(1460, "Failed to get Sophos version info. Error 1460 - The updater service did not answer "
                              "within 10 seconds.\r\n");
  }
};

TEST(VexconfStartTest, ABusyServiceIsNoConnectionFailure) {
  CBusyService service;
  CRecordingPresenter presenter;
  // A late answer still counts as a service that is there: the connection test passes and shows no
  // box.
  EXPECT_TRUE(CVexconfApp(service, presenter).ConnectionTest());
  EXPECT_TRUE(presenter.shown.empty());
}

}  // namespace
