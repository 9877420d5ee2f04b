// Latency of the control interface's GetUpdaterStatus against a running
// service in this process, with 1 and with 10 concurrent clients, beside the
// same call answered by a service that does nothing (the gRPC stack alone).
// Counters: p50_us and p99_us per call.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/platform/MachineRoot.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "rpc/VexfetchRpc.h"
#include "rpc/updater_control.grpc.pb.h"
#include "support/ServiceFixtures.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;

namespace {

// Answers GetUpdaterStatus with an empty reply and nothing else.
class EmptyService final : public vexgard::rpc::UpdaterControl::Service {
  // Sets only result so the client reads a success. Timing this call isolates the transport cost
  // from the real service's work.
  grpc::Status GetUpdaterStatus(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                vexgard::rpc::GetUpdaterStatusReply* reply) override {
    reply->set_result(true);
    return grpc::Status::OK;
  }
};

struct Servers {
  Servers() {
    // mkdtemp writes the generated name into the string's own buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "vexgard-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    ::setenv("VEXGARD_ROOT", root.c_str(), 1);
    std::string install = root + "/opt/vexgard";
    std::filesystem::create_directories(install);
    std::fclose(std::fopen((install + "/7za").c_str(), "w"));
    CRegistryKey key;
    // Create rather than Open, because the fresh root has no product key yet.
    key.Create(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
    key.SetString(ProductKey::kInstallPath, Utf8ToWide(install));
    key.SetDword(ProductKey::kLogMask, 0);

    service = std::make_unique<CVexfetch>(CVexfetch::Parts{SystemClock(), wait, steps});
    // The service runs on its own thread. The loop polls every 10 ms until its socket appears,
    // with no time limit.
    body = std::thread([this] { service->Run(0, nullptr); });
    while (!std::filesystem::is_socket(root + "/run/vexgard/VexgardUpdater_RPC64"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    grpc::ServerBuilder builder;
    // The empty server listens beside the real one, in the same run folder.
    builder.AddListeningPort("unix:" + root + "/run/vexgard/Empty", grpc::InsecureServerCredentials());
    builder.RegisterService(&empty);
    emptyServer = builder.BuildAndStart();
  }
  // Both servers are stopped and the service thread joined before the root, with its sockets, is
  // deleted.
  ~Servers() {
    emptyServer->Shutdown();
    service->Stop();
    body.join();
    std::filesystem::remove_all(root);
  }
  std::string root;
  CEventScheduleWait wait;
  VexgardTest::NoUpdateSteps steps;
  std::unique_ptr<CVexfetch> service;
  std::thread body;
  EmptyService empty;
  std::unique_ptr<grpc::Server> emptyServer;
};

Servers& TheServers() {
  static Servers servers;
  return servers;
}

void Measure(benchmark::State& state, const wchar_t* endpoint) {
  // The first call builds both servers, so setup stays outside every timed loop.
  TheServers();
  // Each benchmark thread binds its own client, and its samples stay local to that thread.
  RPCClient::CVexfetchRpc rpc;
  rpc.Bind(endpoint);
  std::vector<double> micros;
  std::int64_t last, next;
  bool running;
  std::wstring status;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    rpc.GetUpdaterStatus(last, next, running, status);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  // kAvgThreads reports the mean of the per-thread percentiles. With 1,000 samples, p50 is element
  // 500 and p99 is element 990.
  state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

void BM_GetUpdaterStatus(benchmark::State& state) { Measure(state, L"VexgardUpdater_RPC64"); }
void BM_EmptyCall(benchmark::State& state) { Measure(state, L"Empty"); }

// Each benchmark runs twice, first with one client thread and then with ten.
BENCHMARK(BM_GetUpdaterStatus)->Threads(1)->Threads(10)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EmptyCall)->Threads(1)->Threads(10)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
