// Scanner objects scanning without pause while a real Vexfetch deploys new
// engines and virus data from a test update server: every deployment goes
// through, every scan gives a verdict, and the verdicts follow the new data.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/base/ExceptionBase.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "rpc/VexfetchRpc.h"
#include "scanner/ScannerTestSupport.h"
#include "scanner/SophosScanner.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/TestServers.h"
#include "support/UpdateRepository.h"

using namespace VexgardTest;
namespace fs = std::filesystem;

namespace {

class ScanWhileDeployTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root exists before the certificates, server and
  // repository that take paths under it.
  ScanWhileDeployTest()
      : certificates(root / "ca"), server(root / "www", root / "server", &certificates),
        repository(root, server, root / "www", SAVI_LIBRARY) {
    install = InstallProductForUpdates(root, server.Url("/vexfetch/"), SAV32CLI_ZIP);
    fs::create_symlink("/usr/bin/7za", install + "/7za");
    fs::create_directories(install + "/Temp");
    // Scanner objects read time from this fake clock, so the periodic recheck happens only when
    // the test advances it; the destructor removes the clock again.
    PalderSoftware::SetScannerClock(&clock);
  }
  ~ScanWhileDeployTest() override { PalderSoftware::SetScannerClock(nullptr); }

  // Engine and virus-data packages whose data detects the test file and
  // the given patterns (name, text).
  void Publish(const std::string& engineVersion, const std::string& ideVersion,
               const std::vector<std::pair<std::string, std::string>>& patterns) {
    // Each data version gets its own data file, holding the test file's pattern and each given
    // pattern.
    std::string data = root / ("build/data-" + ideVersion + ".ide");
    std::vector<std::string> args = {"data", "--output", data, "--eicar", "EICAR-AV-Test", "--data-version", ideVersion};
    for (const auto& [name, text] : patterns) {
      std::string hex;
      // Each byte becomes two lowercase hex digits, so "ab" becomes "6162".
      for (unsigned char c : text) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
      }
      args.insert(args.end(), {"--pattern", name, hex});
    }
    RunOrThrow(SAVI_PACKAGE_SCRIPT, args);
    std::string engine = root / ("build/engine-" + engineVersion + ".zip");
    // The engine package is built only once per engine version, so the second Publish with 3.1
    // reuses the first one's package.
    if (!fs::exists(engine)) {
      RunOrThrow(SAVI_PACKAGE_SCRIPT,
                 {"engine", "--library", SAVI_LIBRARY, "--version", engineVersion, "--output", engine});
    }
    std::string ide = root / ("build/ides-" + ideVersion + ".zip");
    RunOrThrow(SAVI_PACKAGE_SCRIPT, {"ide", "--output", ide, "--data", data});
    repository.PublishPackages(engine, engineVersion, ide, ideVersion);
  }

  // Waiting for a new server request first keeps the status of an earlier, finished update from
  // being taken for this one. After that the status is polled until the updater stops with one of
  // the three final outcomes. On a timeout, the last status text read is returned.
  std::wstring UpdateNow() {
    std::wstring outcome;
    size_t before = server.Requests().size();
    rpc.StartUpdate();
    WaitUntil([&] { return server.Requests().size() > before; }, std::chrono::seconds(60));
    WaitUntil(
        [&] {
          std::int64_t last, next;
          bool running;
          rpc.GetUpdaterStatus(last, next, running, outcome);
          return !running && (outcome == L"Vexgard updated." || outcome == L"Vexgard up-to-date." ||
                              outcome.rfind(L"Error", 0) == 0);
        },
        std::chrono::seconds(60));
    return outcome;
  }

  TempRoot root;
  TestCertificates certificates;
  UpdateServer server;
  UpdateRepository repository;
  std::string install;
  FakeClock clock;
  PalderSoftware::RPCClient::CVexfetchRpc rpc;
};

TEST_F(ScanWhileDeployTest, ScansGoOnThroughDeploymentsAndFollowTheNewData) {
  ChildProcess service(ToolPath("../updater/Vexfetch"), {"-debug"}, {"VEXGARD_ROOT=" + root.Path()});
  // The service's socket appears only once it listens, so binding waits for it, and the service's
  // output is shown if it never appears.
  ASSERT_TRUE(WaitUntil([&] { return fs::is_socket(root / "run/vexgard/VexgardUpdater_RPC64"); }))
      << service.Output();
  ASSERT_TRUE(rpc.Bind(L"VexgardUpdater_RPC64"));

  std::string files = root / "files";
  struct Sample {
    std::string path;
    std::string virus;  // expected once the data that knows it is deployed
  };
  std::vector<Sample> samples = {
      {WriteFile(files + "/clean.txt", "clean"), ""},
      {WriteFile(files + "/eicar.com", EicarText()), "EICAR-AV-Test"},
      {WriteFile(files + "/second.txt", "holds second-marker inside"), "Second-Marker"},
      {WriteFile(files + "/third.txt", "holds third-marker inside"), "Third-Marker"},
  };

  // Each thread scans only with its own object, so no scanner object is shared between threads.
  constexpr int kThreads = 4;
  std::vector<ScannerPtr> scanners;
  for (int i = 0; i < kThreads; ++i) {
    scanners.push_back(NewScanner());
    ASSERT_EQ(Initialise(*scanners.back()), 0);
  }
  // Per thread, the detections seen of each sample; failures are kept whole.
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::vector<bool>> detected(kThreads, std::vector<bool>(samples.size(), false));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread cycles through the samples: scan number i uses sample i % 4.
      for (size_t i = 0; !stop; ++i) {
        const Sample& sample = samples[i % samples.size()];
        ScanOutcome outcome = Scan(*scanners[t], sample.path);
        ++scans;
        // A sample whose pattern is not deployed yet scans as 0. A failure is any other code, a
        // wrong name, or a clean result after that object has already detected the sample.
        bool found = outcome.code == 1 && outcome.virus == sample.virus && !sample.virus.empty();
        bool clean = outcome.code == 0;
        std::lock_guard<std::mutex> guard(lock);
        // A detection, once seen by an object, stays.
        if ((!found && !clean) || (clean && detected[t][i % samples.size()])) {
          failures.push_back(sample.path + ": " + std::to_string(outcome.code) + " " + outcome.virus + " " +
                             outcome.message);
        }
        if (found) detected[t][i % samples.size()] = true;
      }
    });
  }
  // True once every thread's object has detected the given sample.
  auto seenByAll = [&](size_t sample) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& row : detected) {
      if (!row[sample]) return false;
    }
    return true;
  };

  // A new engine with new data, then new data into the published engine.
  Publish("3.1", "4.50", {{"Second-Marker", "second-marker"}});
  EXPECT_EQ(UpdateNow(), L"Vexgard updated.") << service.Output();
  // Sixteen seconds passes the scanners' 15-second recheck, so their next scans pick up the new
  // engine and data.
  clock.AdvanceSeconds(16);
  // Sample 2 is second.txt, which only the new data knows.
  EXPECT_TRUE(WaitUntil([&] { return seenByAll(2); }, std::chrono::seconds(60)));

  // Same engine version with newer data, so only the data changes in this deployment.
  Publish("3.1", "4.51", {{"Second-Marker", "second-marker"}, {"Third-Marker", "third-marker"}});
  EXPECT_EQ(UpdateNow(), L"Vexgard updated.") << service.Output();
  clock.AdvanceSeconds(16);
  EXPECT_TRUE(WaitUntil([&] { return seenByAll(3); }, std::chrono::seconds(60)));

  stop = true;
  // The threads are joined before failures is read, so no thread is still writing to it.
  for (auto& thread : threads) thread.join();
  // gtest evaluates the streamed message only when the check fails, so front() is called only on a
  // non-empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_GT(scans, 100);
  // SIGINT asks the updater to stop, and the test expects exit status 0 after it.
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
