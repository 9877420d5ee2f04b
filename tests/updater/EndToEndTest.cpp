// The whole story with real parts: Vexfetch as a process with only the
// initial engine package, an HTTPS update repository built by the repository
// script, the real 7za and engine, and the control interface.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "rpc/VexfetchRpc.h"
#include "support/ChildProcess.h"
#include "support/NotifyListener.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "support/UpdateRepository.h"
#include "updater/context/KillPoint.h"

using namespace PalderSoftware;
using namespace VexgardTest;
namespace fs = std::filesystem;
namespace PK = PalderSoftware::ProductKey;

namespace {

std::string Vexfetch() { return ToolPath("../updater/Vexfetch"); }

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest()
      : m_certificates(m_root / "ca"),
        m_server(m_root / "www", m_root / "server", &m_certificates),
        m_repository(m_root, m_server, m_root / "www", SAVI_LIBRARY) {
    m_install = InstallProductForUpdates(m_root, m_server.Url("/vexfetch/"), SAV32CLI_ZIP);
    fs::create_symlink("/usr/bin/7za", m_install + "/7za");
    m_data = m_repository.DataFile();
  }

  void Run(const std::string& program, const std::vector<std::string>& args) {
    auto r = RunTool(program, args);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
  }
  void Publish(const std::string& engineVersion, const std::string& ideVersion) {
    m_repository.Publish(engineVersion, ideVersion);
  }
  std::wstring Status() {
    std::int64_t last, next;
    bool running;
    std::wstring status;
    m_rpc.GetUpdaterStatus(last, next, running, status);
    return running ? L"" : status;
  }
  // Asks for a check and waits for its outcome: first for the server to see
  // the check's request (the status of the check before may still show), then
  // for the check to end.
  std::wstring UpdateNow() {
    size_t before = m_server.Requests().size();
    m_rpc.StartUpdate();
    WaitUntil([&] { return m_server.Requests().size() > before; }, std::chrono::seconds(60));
    std::wstring outcome;
    WaitUntil(
        [&] {
          outcome = Status();
          return outcome == L"Vexgard updated." || outcome == L"Vexgard up-to-date." || outcome.rfind(L"Error", 0) == 0;
        },
        std::chrono::seconds(60));
    return outcome;
  }
  // Until the service answers (a killed one leaves its socket file behind).
  bool WaitForService(RPCClient::CVexfetchRpc& rpc) {
    if (!rpc.Bind(L"VexgardUpdater_RPC64")) return false;
    return WaitUntil([&] {
      try {
        std::int64_t last, next;
        bool running;
        std::wstring status;
        return rpc.GetUpdaterStatus(last, next, running, status);
      } catch (const ExceptionBase&) {
        return false;
      }
    });
  }
  // Every extraction takes a second longer, and leaves a line in runs.
  std::string SlowExtractor() {
    std::string runs = m_root / "extractor-runs";
    fs::remove(m_install + "/7za");
    WriteFile(m_install + "/7za", "#!/bin/sh\necho run >> '" + runs + "'\nsleep 1\nexec /usr/bin/7za \"$@\"\n");
    fs::permissions(m_install + "/7za", fs::perms::owner_all);
    return runs;
  }
  static size_t Lines(const std::string& path) {
    std::string text = fs::exists(path) ? ReadFile(path) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::wstring Value(const wchar_t* name) {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_READ);
    std::wstring value;
    key.QueryString(name, value, L"");
    return value;
  }

  TempRoot m_root;
  TestCertificates m_certificates;
  UpdateServer m_server;
  UpdateRepository m_repository;
  std::string m_install;
  std::string m_data;
  RPCClient::CVexfetchRpc m_rpc;
};

TEST_F(EndToEndTest, InstallsUpdatesServesAndExpires) {
  ChildProcess service(Vexfetch(), {"-debug"}, {"VEXGARD_ROOT=" + m_root.Path()});
  ASSERT_TRUE(WaitUntil([&] { return fs::is_socket(m_root / "run/vexgard/VexgardUpdater_RPC64"); }))
      << service.Output();
  ASSERT_TRUE(m_rpc.Bind(L"VexgardUpdater_RPC64"));
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/0")) << service.Output();

  Publish("3.1", "4.50");
  EXPECT_EQ(UpdateNow(), L"Vexgard updated.") << service.Output();
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/3.1"));
  EXPECT_FALSE(Value(PK::kIdeHash).empty());
  EXPECT_FALSE(fs::exists(m_install + "/Engine/3.1/~IDE"));
  auto version = RunTool(ToolPath("vexctl"), {"version"});
  EXPECT_NE(version.out.find("Engine version:   3.1\n"), std::string::npos) << version.out << version.err;
  auto ides = RunTool(ToolPath("vexctl"), {"ides"});
  EXPECT_NE(ides.out.find("eicar.ide  IDE  "), std::string::npos) << ides.out << ides.err;

  // Nothing new: only the update information is fetched.
  size_t requests = m_server.Requests().size();
  EXPECT_EQ(UpdateNow(), L"Vexgard up-to-date.");
  auto after = m_server.Requests();
  ASSERT_EQ(after.size(), requests + 1);
  EXPECT_EQ(after.back().rfind("GET /vexfetch/?version=1.1.5.1710&bit=64", 0), 0u);
  auto log = RunTool(ToolPath("vexctl"), {"log"});
  EXPECT_NE(log.out.find("     Cached: 'engine'"), std::string::npos) << log.out;

  // Three more engines: the fourth expires the oldest two, keeping the
  // published one and two others.
  for (const char* v : {"3.2", "3.3", "3.4"}) {
    Publish(v, "4.50");
    EXPECT_EQ(UpdateNow(), L"Vexgard updated.") << v;
  }
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/3.4"));
  for (const char* kept : {"3.4", "3.3", "3.2"}) EXPECT_TRUE(fs::exists(m_install + "/Engine/" + kept)) << kept;
  for (const char* gone : {"0", "3.1"}) EXPECT_FALSE(fs::exists(m_install + "/Engine/" + gone)) << gone;

  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
}

// A release that changes only the engine: the new engine is published with
// the data it already had, and the engine the status reports finds threats.
TEST_F(EndToEndTest, AnEngineOnlyReleaseKeepsItsVirusData) {
  ChildProcess service(Vexfetch(), {"-debug"}, {"VEXGARD_ROOT=" + m_root.Path()});
  ASSERT_TRUE(WaitForService(m_rpc)) << service.Output();
  Publish("5.1", "1.01");
  ASSERT_EQ(UpdateNow(), L"Vexgard updated.") << service.Output();
  std::wstring dataHash = Value(PK::kIdeHash);
  Publish("5.3", "1.01");  // the identical data package
  EXPECT_EQ(UpdateNow(), L"Vexgard updated.") << service.Output();
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.3"));
  EXPECT_EQ(Value(PK::kIdeHash), dataHash);
  EXPECT_TRUE(fs::exists(m_install + "/Engine/5.3/eicar.ide"));
  auto version = RunTool(ToolPath("vexctl"), {"version"});
  EXPECT_NE(version.out.find("Engine version:   5.3\n"), std::string::npos) << version.out;
  EXPECT_EQ(version.out.find("Threats detected: 0\n"), std::string::npos) << version.out;
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(EndToEndTest, ABrokenEngineIsNeverPublished) {
  ChildProcess service(Vexfetch(), {"-debug"}, {"VEXGARD_ROOT=" + m_root.Path()});
  ASSERT_TRUE(WaitUntil([&] { return fs::is_socket(m_root / "run/vexgard/VexgardUpdater_RPC64"); }));
  ASSERT_TRUE(m_rpc.Bind(L"VexgardUpdater_RPC64"));
  // A package whose library is not a library at all.
  std::string staging = m_root / "build/broken";
  WriteFile(staging + "/savi.so", "this is not an engine");
  std::string broken = m_root / "build/engine-9.9.zip";
  Run("/usr/bin/7za", {"a", "-tzip", "-bd", broken, staging + "/savi.so"});
  std::string ide = m_root / "build/ides.zip";
  Run(SAVI_PACKAGE_SCRIPT, {"ide", "--output", ide, "--data", m_data});
  m_repository.PublishPackages(broken, "9.9", ide, "1");
  std::wstring outcome = UpdateNow();
  EXPECT_EQ(WideToUtf8(outcome).rfind(
                "Error: Deploy error: the new engine in '" + m_install + "/Engine/.staging/9.9' does not load: ", 0),
            0u)
      << WideToUtf8(outcome);
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/0")) << "the working engine stays published";
  EXPECT_FALSE(fs::exists(m_install + "/Engine/9.9")) << "only proven engines enter the store";
  EXPECT_FALSE(fs::exists(m_install + "/Engine/.staging")) << "nothing unproven stays behind";
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(EndToEndTest, StopsWaitForTheStartAndForTheCheckSystemdHearingOfBoth) {
  Publish("5.1", "6.1");
  std::string runs = SlowExtractor();
  NotifyListener listener(m_root / "notify.sock");
  ChildProcess service(Vexfetch(), {},
                       {"VEXGARD_ROOT=" + m_root.Path(), "NOTIFY_SOCKET=" + m_root / "notify.sock",
                        "VEXGARD_STOP_REPORT_MS=100", "VEXGARD_EVENTLOG=" + m_root / "events.jsonl"});
  // A stop while the initial engine unpacks waits until the service runs.
  ASSERT_TRUE(WaitUntil([&] { return Lines(runs) >= 1; })) << service.Output();
  service.Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return listener.Messages().empty() || !service.Running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(service.Wait(), 0) << service.Output();
  std::string told = listener.Messages();
  EXPECT_LT(told.find("READY=1"), told.find("STOPPING=1")) << told;
  EXPECT_NE(ReadFile(m_root / "events.jsonl").find("Vexgard Updater successfully started."), std::string::npos);
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/0")) << "the start ran to its end";

  // A stop during a check: the check runs to its end, and systemd hears
  // that the stop goes on all the while.
  ChildProcess again(Vexfetch(), {},
                     {"VEXGARD_ROOT=" + m_root.Path(), "NOTIFY_SOCKET=" + m_root / "notify.sock",
                      "VEXGARD_STOP_REPORT_MS=100"});
  ASSERT_TRUE(WaitForService(m_rpc)) << again.Output();
  size_t before = Lines(runs);
  size_t heard = listener.Messages().size();
  m_rpc.StartUpdate();
  ASSERT_TRUE(WaitUntil([&] { return Lines(runs) > before; }, std::chrono::seconds(60))) << again.Output();
  again.Signal(SIGTERM);
  // Read as systemd does, all the while: a full queue would hold the sender.
  EXPECT_TRUE(WaitUntil([&] { return listener.Messages().empty() || !again.Running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(again.Wait(), 0) << again.Output();
  told = listener.Messages().substr(heard);
  size_t progress = 0;
  for (size_t at = told.find("EXTEND_TIMEOUT_USEC=15000000\nSTATUS=Stopping"); at != std::string::npos;
       at = told.find("EXTEND_TIMEOUT_USEC=15000000\nSTATUS=Stopping", at + 1))
    ++progress;
  EXPECT_GE(progress, 3u) << told;
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.1")) << "the check ran to its end";
}

TEST_F(EndToEndTest, KilledDuringAnUpdateItRecoversOnTheNextCheck) {
  Publish("5.1", "6.1");
  for (int round = 0; round < 2; ++round) {
    ChildProcess service(Vexfetch(), {"-debug"}, {"VEXGARD_ROOT=" + m_root.Path()});
    RPCClient::CVexfetchRpc rpc;
    ASSERT_TRUE(WaitForService(rpc)) << service.Output();
    if (round == 0) {
      // Killed while it unpacks: as soon as the new engine's folder appears.
      rpc.StartUpdate();
      WaitUntil([&] { return fs::exists(m_install + "/Engine/5.1"); }, std::chrono::seconds(60));
      service.Signal(SIGKILL);
      service.Wait();
      // Whatever was half done, nothing half written is published.
      std::wstring path = Value(PK::kEnginePath);
      EXPECT_TRUE(path == Utf8ToWide(m_install + "/Engine/0") || path == Utf8ToWide(m_install + "/Engine/5.1"));
      continue;
    }
    ASSERT_TRUE(WaitForService(m_rpc));
    std::wstring outcome = UpdateNow();
    EXPECT_TRUE(outcome == L"Vexgard updated." || outcome == L"Vexgard up-to-date.") << WideToUtf8(outcome);
    std::wstring path = Value(PK::kEnginePath);
    EXPECT_EQ(path.rfind(Utf8ToWide(m_install + "/Engine/5.1"), 0), 0u) << WideToUtf8(path);
    EXPECT_TRUE(fs::exists(WideToUtf8(path) + "/savi.so"));
    service.Signal(SIGINT);
    EXPECT_EQ(service.Wait(), 0);
  }
}

}  // namespace

namespace {

// The fault matrix: the service killed at each point of an update that can be
// cut short, then started again. The published engine must always be a whole
// engine that loads, nothing half written may stay behind, and the next check
// must finish the update.
class KilledAtTest : public EndToEndTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledAtTest, TheNextStartAndCheckFinishTheUpdate) {
  if (!KillPointsBuiltIn()) GTEST_SKIP() << "this build has no test hooks (configure with -DVEXGARD_TEST_HOOKS=ON)";
  const std::string point = GetParam();
  Publish("5.1", "6.1");
  // Data alone is unpacked into the published engine only when the engine
  // stays: offer the initial engine again with the data.
  const bool dataPoint = point == "extract-ide" || point == "move-ide";
  if (dataPoint) m_repository.PublishPackages(SAV32CLI_ZIP, "0", m_root / "build/ides-6.1.zip", "6.1");
  // Older engines for expiry to remove: it keeps the published one and two.
  for (const char* old : {"1.0", "2.0"}) WriteFile(m_install + "/Engine/" + old + "/savi.so", "an old engine");

  {
    ChildProcess doomed(Vexfetch(), {"-debug"}, {"VEXGARD_ROOT=" + m_root.Path(), "VEXGARD_TEST_KILL_AT=" + point});
    RPCClient::CVexfetchRpc rpc;
    ASSERT_TRUE(WaitForService(rpc)) << doomed.Output();
    rpc.StartUpdate();
    EXPECT_EQ(doomed.Wait(std::chrono::seconds(60)), 128 + SIGKILL) << point << " was not reached\n"
                                                                      << doomed.Output();
  }

  if (dataPoint) Publish("5.1", "6.1");
  ChildProcess service(Vexfetch(), {"-debug"}, {"VEXGARD_ROOT=" + m_root.Path()});
  ASSERT_TRUE(WaitForService(m_rpc)) << service.Output();
  std::string published = WideToUtf8(Value(PK::kEnginePath));
  EXPECT_TRUE(fs::exists(published + "/savi.so")) << published;
  std::wstring engineVersion, dataVersion;
  std::int32_t threats = 0;
  std::int64_t released = 0;
  ASSERT_TRUE(m_rpc.GetSophosVersionInfo(engineVersion, dataVersion, threats, released));
  EXPECT_FALSE(engineVersion.empty()) << "the published engine loads after the restart";
  EXPECT_GT(threats, 0) << "the published engine has its virus data, whatever was cut short";
  EXPECT_FALSE(fs::exists(m_install + "/Engine/.staging")) << "nothing half unpacked stays";
  EXPECT_FALSE(fs::exists(published + "/~IDE"));

  std::wstring outcome = UpdateNow();
  EXPECT_TRUE(outcome == L"Vexgard updated." || outcome == L"Vexgard up-to-date.") << WideToUtf8(outcome);
  published = WideToUtf8(Value(PK::kEnginePath));
  EXPECT_EQ(published.rfind(m_install + "/Engine/5.1", 0), 0u) << published;
  EXPECT_TRUE(fs::exists(published + "/eicar.ide")) << published;
  auto version = RunTool(ToolPath("vexctl"), {"version"});
  EXPECT_NE(version.out.find("Engine version:   5.1\n"), std::string::npos) << version.out << version.err;
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, KilledAtTest,
                         ::testing::Values("download-engine", "download-ide", "extract-engine", "publish-engine",
                                           "extract-ide", "move-ide", "expire"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
