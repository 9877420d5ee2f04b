// Vexconf against a real Vexfetch in a throw-away machine root: an installed
// product with its initial engine, an HTTPS update repository and an
// extractor stand-in that can be made slow.
#include <signal.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>

#include <filesystem>

#include "VexconfFixture.h"
#include "config/RpcControl.h"
#include "config/StatusPage.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "support/UpdateRepository.h"

using namespace PalderSoftware;
using namespace VexgardTest;
namespace fs = std::filesystem;

namespace {

class VexconfServiceTest : public ::testing::Test {
 protected:
  VexconfServiceTest()
      : m_certificates(m_root / "ca"),
        m_server(m_root / "www", m_root / "server", &m_certificates),
        m_repository(m_root, m_server, m_root / "www", SAVI_LIBRARY) {
    // The update information comes slowly, so that a check is seen running.
    m_install = InstallProductForUpdates(m_root, m_server.Url("/slow/vexfetch/"), SAV32CLI_ZIP);
    // The real extractor, after a pause while the file "7za.slow" exists.
    WriteFile(m_install + "/7za", "#!/bin/sh\nif [ -e \"$0.slow\" ]; then sleep 2; fi\nexec /usr/bin/7za \"$@\"\n");
    fs::permissions(m_install + "/7za", fs::perms::owner_all);
  }
  ~VexconfServiceTest() override {
    m_window.reset();
    if (m_service) {
      m_service->Signal(SIGINT);
      m_service->Wait();
    }
  }

  // Starts the service, then the window on its Status page.
  void Start() {
    m_service = std::make_unique<ChildProcess>(ToolPath("../updater/Vexfetch"), std::vector<std::string>{"-debug"},
                                               std::vector<std::string>{"VEXGARD_ROOT=" + m_root.Path()});
    ASSERT_TRUE(WaitUntil([&] { return fs::is_socket(m_root / "run/vexgard/VexgardUpdater_RPC64"); }))
        << m_service->Output();
    ASSERT_TRUE(m_control.Bind(L"VexgardUpdater_RPC64"));
    m_window = std::make_unique<CVexconfDlg>(m_control, m_presenter, HELP_FOLDER);
    m_window->show();
    Settle();
  }
  void Settle() { ASSERT_TRUE(WaitFor([&] { return m_window->Worker().Outstanding() == 0; }, 30000)); }
  QString Text(int id) { return m_window->findChild<QLineEdit*>(QString::number(id))->text(); }
  std::wstring ServiceStatus() {
    std::int64_t last, next;
    bool running;
    std::wstring status;
    m_observer.GetUpdaterStatus(last, next, running, status);
    return status;
  }

  TempRoot m_root;
  TestCertificates m_certificates;
  UpdateServer m_server;
  UpdateRepository m_repository;
  std::string m_install;
  std::unique_ptr<ChildProcess> m_service;
  CRpcControl m_control;
  CRecordingPresenter m_presenter;
  std::unique_ptr<CVexconfDlg> m_window;
  RPCClient::CVexfetchRpc m_observer;
};

TEST_F(VexconfServiceTest, ShowsTheServiceStartsAnUpdateAndChangesTheInterval) {
  m_repository.Publish("3.1", "4.50");
  Start();
  // The initial engine's version, as vexctl reads it.
  auto version = RunTool(ToolPath("vexctl"), {"version"});
  EXPECT_NE(version.out.find("Engine version:   " + Text(1009).toStdString() + "\n"), std::string::npos)
      << version.out << " shown: " << Text(1009).toStdString();
  EXPECT_FALSE(Text(1009).isEmpty());
  const QString log = QString::fromStdWString(m_window->StatusPage().LogText());
  EXPECT_TRUE(log.contains("    Palder Sophos Updater (64 bit) service running.")) << log.toStdString();

  // Start Update: the page sees the check running, then its outcome.
  std::vector<QString> buttonTexts;
  auto* button = m_window->findChild<QPushButton*>("1011");
  QObject::connect(&m_window->StatusPage(), &CStatusPage::refreshed, [&] { buttonTexts.push_back(button->text()); });
  button->click();
  // The status text comes before the end of the check (expiry follows it):
  // the check has ended when the button offers to start again.
  ASSERT_TRUE(WaitFor([&] { return Text(1006) == "Vexgard updated." && button->text() == "Start Update"; }, 60000))
      << Text(1006).toStdString() << "\n" << m_service->Output();
  EXPECT_NE(std::find(buttonTexts.begin(), buttonTexts.end(), "Stop Update"), buttonTexts.end());
  EXPECT_EQ(buttonTexts.back(), "Start Update");
  EXPECT_EQ(Text(1009), "3.1");
  EXPECT_EQ(m_window->StatusPage().RefreshTimer().interval(), CStatusPage::kIdlePollMs);

  // Apply on the Settings page changes the interval the service keeps.
  m_window->Tabs()->setCurrentIndex(1);
  Settle();
  auto* interval = m_window->findChild<QComboBox*>("1023");
  interval->setCurrentIndex(1);
  emit interval->activated(1);
  m_window->ApplyButton()->click();
  Settle();
  EXPECT_TRUE(m_presenter.shown.empty());
  auto settings = RunTool(ToolPath("vexctl"), {"settings"});
  EXPECT_NE(settings.out.find("Update interval: 1800 seconds\n"), std::string::npos) << settings.out << settings.err;
}

TEST_F(VexconfServiceTest, TheServiceAnswersTheWindowWhileADeploymentRuns) {
  Start();
  ASSERT_TRUE(m_observer.Bind(L"VexgardUpdater_RPC64"));
  m_repository.Publish("3.2", "4.60");
  WriteFile(m_install + "/7za.slow", "");
  m_observer.StartUpdate();
  ASSERT_TRUE(WaitUntil([&] { return ServiceStatus().rfind(L"Deploying engine", 0) == 0; }, std::chrono::seconds(60)))
      << m_service->Output();

  bool refreshed = false;
  QObject::connect(&m_window->StatusPage(), &CStatusPage::refreshed, [&] { refreshed = true; });
  QElapsedTimer clock;
  clock.start();
  m_window->StatusPage().RefreshStatus();
  ASSERT_TRUE(WaitFor([&] { return refreshed; }, 5000));
  EXPECT_LT(clock.elapsed(), 1000) << "the deployment keeps no control call waiting";
  EXPECT_EQ(ServiceStatus().rfind(L"Deploying engine", 0), 0u) << "answered while the deployment still ran";
  EXPECT_NE(Text(1009), "3.2") << "the engine being deployed is not published yet";

  ASSERT_TRUE(WaitUntil([&] { return ServiceStatus() == L"Vexgard updated."; }, std::chrono::seconds(60)));
  refreshed = false;
  m_window->StatusPage().RefreshStatus();
  ASSERT_TRUE(WaitFor([&] { return refreshed; }, 5000));
  EXPECT_EQ(Text(1009), "3.2") << "the new engine shows once it is published";
  EXPECT_TRUE(m_presenter.shown.empty());
}

}  // namespace
