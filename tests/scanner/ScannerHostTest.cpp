// vexgard-scan, the plug-in's host, as a process: its output, its exit
// status, cleaning, and one host process living through a new engine.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "common/platform/FileLock.h"

#include "scanner/ScannerTestSupport.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"

using namespace VexgardTest;

namespace {

// Uses the real engine library, not the scripted one, and builds two trees: clean, with a file one
// level down, and infected, which holds a clean file beside the EICAR test file.
class ScannerHostTest : public ::testing::Test {
 protected:
  ScannerHostTest() {
    std::string engine = product.AddEngine("1", SAVI_LIBRARY, EngineData(false));
    product.Publish(engine, "e1");
    clean = product.files + "/clean";
    infected = product.files + "/infected";
    WriteFile(clean + "/a.txt", "a");
    WriteFile(clean + "/deeper/b.txt", "b");
    WriteFile(infected + "/a.txt", "a");
    WriteFile(infected + "/eicar.com", EicarText());
  }

  CScannerInstall product;
  std::string clean;
  std::string infected;
};

// 0 means nothing found and 1 means something found; 2 covers every error here: a file that cannot
// be opened, a plug-in that will not load, and invalid arguments.
TEST_F(ScannerHostTest, TheExitStatusSaysCleanFoundOrError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // in the output
  };
  std::vector<Case> cases = {
      {{clean}, 0, clean + "/deeper/b.txt: 0 (no virus found)"},
      {{"--threads", "3", "--objects", "2", infected}, 1,
       infected + "/eicar.com: 1 (virus found); virus EICAR-AV-Test; message Virus 'EICAR-AV-Test' found in 'eicar.com'"},
      {{"--ex", clean + "/missing.txt"}, 2, "missing.txt: -1 (not scanned); message File could not be opened"},
      {{"--plugin", product.files + "/none.so", clean}, 2, "cannot load"},
      {{"--threads", "0", clean}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    ToolResult result = RunTool(VEXGARD_SCAN_TOOL, c.args);
    // args.back() names the case in the failure message.
    EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.line), std::string::npos) << result.out << result.err;
  }
  ToolResult info = RunTool(VEXGARD_SCAN_TOOL, {clean});
  // The host prints Initialise's result and the product information before any scan result.
  EXPECT_NE(info.out.find("Initialise: 0\nProduct: Vexgard\nVendor: Sophos Plc\n"), std::string::npos) << info.out;
  // Each thread gets an object of its own unless the objects are given.
  for (auto [args, objects] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"--threads", "3", clean}, 3}, {{"--threads", "3", "--objects", "1", clean}, 1}}) {
    std::string out = RunTool(VEXGARD_SCAN_TOOL, args).out;
    int initialised = 0;
    for (size_t at = out.find("Initialise: 0"); at != std::string::npos; at = out.find("Initialise: 0", at + 1))
      ++initialised;
    EXPECT_EQ(initialised, objects) << out;
  }

  // Without InstallPath, the host's Initialise returns 1 and the run ends with status 2.
  product.DeleteValue("InstallPath");
  ToolResult uninstalled = RunTool(VEXGARD_SCAN_TOOL, {clean});
  EXPECT_EQ(uninstalled.status, 2);
  EXPECT_NE(uninstalled.out.find("Initialise: 1 Vexgard not installed properly - cannot determine install path."),
            std::string::npos)
      << uninstalled.out;
}

TEST_F(ScannerHostTest, CleaningReplacesAnInfectedZip) {
  std::string zip = product.files + "/mixed.zip";
  // An infected member padded with 8192 bytes sits next to a clean one. Cleaning rewrites the
  // archive without the infected member and reports it as disinfected and replaced, yet the exit
  // status stays 1 because something was found.
  WriteZip(zip, {{"payload.com", EicarText() + std::string(8192, 'A')}, {"readme.txt", "hello"}});
  ToolResult result = RunTool(VEXGARD_SCAN_TOOL, {"--clean", zip});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find(zip + ": 0 (disinfected and replaced)"), std::string::npos) << result.out;
  EXPECT_EQ(ZipMembers(zip), std::vector<std::string>{"readme.txt"});
}

// Time runs ten times faster in the host (libfaketime), so its full check
// comes round within two seconds.
TEST_F(ScannerHostTest, ARepeatingHostPicksUpANewEngineAfterItsFullCheck) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  // libfaketime is what speeds up the host's clock, so without it the test is skipped rather than
  // failed.
  if (!std::filesystem::exists(faketime)) GTEST_SKIP() << "faketime is not installed";
  std::string sample = WriteFile(product.files + "/sample/sample.txt", "holds second-data inside");
  // Two objects on two threads: the reload of one unloads the other.
  ChildProcess host(VEXGARD_SCAN_TOOL, {"--repeat", "5", "--threads", "2", "--objects", "2", product.files + "/sample"},
                    {"VEXGARD_ROOT=" + product.root.Path(), "LD_PRELOAD=" + faketime, "FAKETIME=+0 x10",
                     "ASAN_OPTIONS=verify_asan_link_order=0"});
  // The first engine's clean result must appear before the second engine is published, so the
  // switch is made under a host that is already running.
  ASSERT_TRUE(WaitUntil([&] { return host.Output().find(sample + ": 0 (no virus found)") != std::string::npos; },
                        std::chrono::seconds(60)))
      << host.Output();
  // The second engine's data knows a pattern in the sample, so a found result proves the host
  // reloaded.
  std::string second = product.AddEngine("2", SAVI_LIBRARY, EngineData(true));
  product.Publish(second, "e2");
  EXPECT_TRUE(WaitUntil([&] { return host.Output().find(sample + ": 1 (virus found); virus Second-Pattern") !=
                                     std::string::npos; },
                        std::chrono::seconds(60)))
      << host.Output();
  host.Signal(SIGTERM);
  // After SIGTERM, status 1 is expected here, and the log must show the restart of the engine.
  EXPECT_EQ(host.Wait(), 1) << host.Output();
  EXPECT_NE(host.Output().find("SAVI engine hash or ide hash updated, restarting engine"), std::string::npos);
}

TEST_F(ScannerHostTest, NamesCannotForgeALineAndAStopEndsAHostThatWaits) {
  // A newline in a file name is printed as \x0a, so the name cannot start a line of its own that
  // looks like a result.
  std::string odd = clean + "/x\nforged: 1 (virus found)";
  WriteFile(odd, "a");
  ToolResult result = RunTool(VEXGARD_SCAN_TOOL, {clean});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find(clean + "/x\\x0aforged: 1 (virus found): 0 (no virus found)\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("\nforged"), std::string::npos) << result.out;

  // The service holds the store lock: the host waits in Initialise, and a
  // stop ends it all the same.
  PalderSoftware::CFileLock store;
  ASSERT_TRUE(store.TryLock(product.install + "/lock", PalderSoftware::FileLockMode::Exclusive, false));
  ChildProcess host(VEXGARD_SCAN_TOOL, {clean}, {"VEXGARD_ROOT=" + product.root.Path()});
  // Half a second lets the host reach its wait for the lock before the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto stopped = std::chrono::steady_clock::now();
  host.Signal(SIGTERM);
  // Exit status 128 plus the signal number, reached within five seconds of the signal although the
  // lock is still held.
  EXPECT_EQ(host.Wait(std::chrono::seconds(10)), 128 + SIGTERM) << host.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_NE(host.Output().find("vexgard-scan: stopped while a scan had not returned"), std::string::npos)
      << host.Output();
}

}  // namespace
