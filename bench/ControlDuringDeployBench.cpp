// Latency of the control calls a user's window makes (status, version, log,
// settings) while the service deploys an engine whose extraction is held for
// as long as the benchmark runs, beside the same calls to an idle service.
// The deployment is real: the store lock taken, the package checked and
// unpacked by an extractor that waits while a file exists. Counters: p50_us
// and p99_us per call. The "idle" runs come first, then the deployment starts
// and the "deploying" runs follow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/files/PathNames.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "rpc/VexfetchRpc.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "updater/context/UpdateJob.h"
#include "updater/service/Vexfetch.h"
#include "updater/store/EngineDeployment.h"

using namespace PalderSoftware;
namespace fs = std::filesystem;

namespace {

// One check deploys a new engine from the packages the fixture made.
class DeploySteps : public VexgardTest::NoUpdateSteps {
 public:
  std::string engine, ide;
  void CheckForUpdates(const UpdateJob& job) override {
    ComponentInfo e{L"engine", L"", L"e-1", L"9.1", Utf8ToWide(engine)};
    ComponentInfo d{L"ide", L"", L"d-1", L"1.1", Utf8ToWide(ide)};
    DeployUpdate(job, e, d);
  }
};

struct DeployingService {
  DeployingService() {
    ::setenv("VEXGARD_ROOT", root.Path().c_str(), 1);
    std::string install = VexgardTest::InstallProduct(root);
    hold = root / "hold-extraction";
    // The extractor waits while the hold file exists, then does its work.
    VexgardTest::WriteFile(install + "/7za", "#!/bin/sh\nwhile [ -e '" + hold + "' ]; do sleep 0.05; done\nexec /usr/bin/7za \"$@\"\n");
    fs::permissions(install + "/7za", fs::perms::owner_all);
    VexgardTest::WriteFile(root / "p/savi.so", "engine");
    VexgardTest::WriteFile(root / "p/main.vdl", "data");
    steps.engine = root / "p/engine.zip";
    steps.ide = root / "p/ides.zip";
    VexgardTest::RunTool("/usr/bin/7za", {"a", "-tzip", "-bd", steps.engine, root / "p/savi.so"});
    VexgardTest::RunTool("/usr/bin/7za", {"a", "-tzip", "-bd", steps.ide, root / "p/main.vdl"});
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
    key.SetDword(ProductKey::kLogMask, 0);
    // Checked just now: only the benchmark's own request starts a check.
    key.SetDword(ProductKey::kLastUpdate, static_cast<DWORD>(::time(nullptr)));
    service = std::make_unique<CVexfetch>(CVexfetch::Parts{SystemClock(), wait, steps});
    service->SetEngineProver([](const std::wstring&) {});
    body = std::thread([this] { service->Run(0, nullptr); });
    VexgardTest::WaitUntil([&] { return fs::is_socket(root / "run/vexgard/VexgardUpdater_RPC64"); });
  }
  ~DeployingService() {
    fs::remove(hold);
    service->Stop();
    body.join();
  }
  // Starts the deployment once and waits until its extraction is held.
  void StartDeployment() {
    if (deploying) return;
    VexgardTest::WriteFile(hold, "");
    service->RequestUpdateNow();
    deploying = VexgardTest::WaitUntil([&] { return service->StatusText().rfind(L"Deploying engine", 0) == 0; });
  }

  VexgardTest::TempRoot root;
  std::string hold;
  CEventScheduleWait wait;
  DeploySteps steps;
  std::unique_ptr<CVexfetch> service;
  std::thread body;
  bool deploying = false;
};

DeployingService& TheService() {
  static DeployingService service;
  return service;
}

using Call = std::function<bool(RPCClient::CVexfetchRpc&)>;

void Measure(benchmark::State& state, const Call& call, bool deploying) {
  DeployingService& service = TheService();
  if (deploying) {
    service.StartDeployment();
    if (!service.deploying) {
      state.SkipWithError("the deployment did not start");
      return;
    }
  }
  RPCClient::CVexfetchRpc rpc;
  rpc.Bind(L"VexgardUpdater_RPC64");
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!call(rpc)) state.SkipWithError("the call failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (deploying && service.service->StatusText().rfind(L"Deploying engine", 0) != 0)
    state.SkipWithError("the deployment ended before the measurement did");
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

bool Status(RPCClient::CVexfetchRpc& rpc) {
  std::int64_t last, next;
  bool running;
  std::wstring text;
  return rpc.GetUpdaterStatus(last, next, running, text);
}
bool Version(RPCClient::CVexfetchRpc& rpc) {
  std::wstring engine, data;
  std::int32_t threats;
  std::int64_t released;
  rpc.GetSophosVersionInfo(engine, data, threats, released);
  return true;  // no engine is published in this root: the answer says so, promptly
}
bool Log(RPCClient::CVexfetchRpc& rpc) {
  RPCClient::TRPCClientArray<SophosLogEntry> entries;
  return rpc.GetUpdaterLogEntries(entries);
}
bool Settings(RPCClient::CVexfetchRpc& rpc) {
  std::int64_t interval;
  std::wstring server, user, dns;
  std::uint16_t port;
  bool live;
  return rpc.GetUpdaterSettings(interval, server, port, user, live, dns);
}

void BM_Status(benchmark::State& state) { Measure(state, Status, state.range(0) != 0); }
void BM_Version(benchmark::State& state) { Measure(state, Version, state.range(0) != 0); }
void BM_Log(benchmark::State& state) { Measure(state, Log, state.range(0) != 0); }
void BM_Settings(benchmark::State& state) { Measure(state, Settings, state.range(0) != 0); }

// range(0): 0 idle, 1 while deploying; every idle run is registered first.
// The deploying runs take five seconds each: with make bench's three
// repetitions the one deployment is held for a minute.
BENCHMARK(BM_Status)->ArgName("deploying")->Arg(0)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Version)->ArgName("deploying")->Arg(0)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Log)->ArgName("deploying")->Arg(0)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Settings)->ArgName("deploying")->Arg(0)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Status)->ArgName("deploying")->Arg(1)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Version)->ArgName("deploying")->Arg(1)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Log)->ArgName("deploying")->Arg(1)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Settings)->ArgName("deploying")->Arg(1)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
