// The engine's sweep speed through its interface, beside clamscan with the
// same signatures on the same files, and the cost of creating an engine and
// loading its data.
//
// The corpus is bench/BenchCorpus.h's; clamscan gets the same signature
// lines in its own database files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCorpus.h"
#include "common/engine/SaviInterfaces.h"
#include "common/engine/SaviLoader.h"
#include "common/text/StringConversion.h"

using PalderSoftware::ComPtr;
using namespace VexgardBench;

namespace {

PalderSoftware::CSaviLoader& Loader() {
  static PalderSoftware::CSaviLoader loader;
  static bool loaded = [] {
    std::string error;
    return loader.Load(TheCorpus().Engine() + "/savi.so", error);
  }();
  if (!loaded) std::abort();
  return loader;
}

ComPtr<ISaviEngine> NewEngine(int n) {
  ComPtr<ISaviEngine> engine;
  if (FAILED(Loader().CreateEngine(engine))) return {};
  std::wstring moniker = L"Bench-" + std::to_wstring(n);
  if (FAILED(PalderSoftware::InitialiseEngine(*engine.Get(), moniker, PalderSoftware::Utf8ToWide(TheCorpus().Engine()))))
    return {};
  return engine;
}

// Creating an engine and compiling its data (no other instance holds it).
void BM_EngineCreateAndLoad(benchmark::State& state) {
  TheCorpus();
  for (auto _ : state) {
    ComPtr<ISaviEngine> engine = NewEngine(0);
    if (!engine || FAILED(engine->LoadVirusData())) state.SkipWithError("engine did not load");
    DWORD threats = 0;
    if (engine) engine->GetVirusEngineVersion(nullptr, nullptr, 0, nullptr, &threats, nullptr, IID_IDataFileList, nullptr);
    state.counters["signatures"] = threats;
    if (engine) engine->Terminate();
  }
}
BENCHMARK(BM_EngineCreateAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A second instance while the first holds the compiled data: it shares it.
void BM_EngineCreateSharingData(benchmark::State& state) {
  ComPtr<ISaviEngine> holder = NewEngine(0);
  if (!holder || FAILED(holder->LoadVirusData())) state.SkipWithError("engine did not load");
  for (auto _ : state) {
    ComPtr<ISaviEngine> engine = NewEngine(1);
    if (!engine || FAILED(engine->LoadVirusData())) state.SkipWithError("engine did not load");
    if (engine) engine->Terminate();
  }
  if (holder) holder->Terminate();
}
BENCHMARK(BM_EngineCreateSharingData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Sweeps every path once, spread over one instance per thread; the number
// of detections, or -1 when any sweep failed.
long SweepAll(std::vector<ComPtr<ISaviEngine>>& engines, const std::vector<std::wstring>& paths) {
  std::atomic<size_t> next{0}, found{0}, failed{0};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < engines.size(); ++t) {
    workers.emplace_back([&, t] {
      for (size_t i; (i = next++) < paths.size();) {
        HRESULT hr = engines[t]->SweepFile(paths[i].c_str(), IID_ISweepResultList, nullptr);
        if (hr == SAVI_S_VIRUS_FOUND) ++found;
        else if (hr != S_OK) ++failed;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return failed ? -1 : static_cast<long>(found);
}

// One loaded instance per thread; empty when any did not load.
std::vector<ComPtr<ISaviEngine>> LoadedEngines(int threads) {
  std::vector<ComPtr<ISaviEngine>> engines;
  for (int t = 0; t < threads; ++t) {
    engines.push_back(NewEngine(t));
    if (!engines.back() || FAILED(engines.back()->LoadVirusData())) return {};
  }
  return engines;
}

// Every corpus file swept once, by one instance per thread.
void BM_SweepCorpus(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  std::vector<ComPtr<ISaviEngine>> engines = LoadedEngines(static_cast<int>(state.range(0)));
  if (engines.empty()) {
    state.SkipWithError("engine did not load");
    return;
  }
  std::vector<std::wstring> paths;
  for (const std::string& path : corpus.Paths()) paths.push_back(PalderSoftware::Utf8ToWide(path));
  for (auto _ : state) {
    if (SweepAll(engines, paths) != static_cast<long>(corpus.Infected())) state.SkipWithError("wrong verdicts");
  }
  for (auto& engine : engines) engine->Terminate();
  state.counters["files"] = static_cast<double>(paths.size());
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(paths.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SweepCorpus)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The corpus swept twice by the same instances: gateways see the same
// content again and again, and the second pass is answered from the cache of
// clean verdicts. Both passes are reported ("first_s", "repeat_s").
void BM_SweepCorpusTwice(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  int threads = static_cast<int>(state.range(0));
  std::vector<std::wstring> paths;
  for (const std::string& path : corpus.Paths()) paths.push_back(PalderSoftware::Utf8ToWide(path));
  for (auto _ : state) {
    std::vector<ComPtr<ISaviEngine>> engines = LoadedEngines(threads);
    if (engines.empty()) {
      state.SkipWithError("engine did not load");
      return;
    }
    // Compiled for the sweep's options before the clock starts.
    if (FAILED(engines[0]->SweepFile(paths[0].c_str(), IID_ISweepResultList, nullptr))) {}
    double seconds[2];
    for (int pass = 0; pass < 2; ++pass) {
      auto started = std::chrono::steady_clock::now();
      long found = SweepAll(engines, paths);
      seconds[pass] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (found != static_cast<long>(corpus.Infected())) state.SkipWithError("wrong verdicts");
    }
    state.counters["first_s"] = seconds[0];
    state.counters["repeat_s"] = seconds[1];
    for (auto& engine : engines) engine->Terminate();
  }
}
BENCHMARK(BM_SweepCorpusTwice)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// clamd, started here with the same signatures and 2 threads, asked twice
// for the corpus with clamdscan --multiscan ("first_s", "repeat_s").
void BM_ClamdCorpusTwice(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  std::string config = c.Root() + "/clamd.conf";
  std::string socket = c.Root() + "/clamd.sock";
  Write(config, "LocalSocket " + socket + "\nDatabaseDirectory " + c.Root() + "/clamdb\nForeground yes\n" +
                    "MaxThreads 2\nLogFile " + c.Root() + "/clamd.log\nTemporaryDirectory " + c.Root() + "\n");
  pid_t daemon = ::fork();
  if (daemon == 0) {
    // clamd writes to its log file; its console stays quiet.
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execlp("clamd", "clamd", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 600 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!fs::exists(socket)) state.SkipWithError("clamd did not start");
  std::string command = "clamdscan -c '" + config + "' --multiscan --no-summary --infected '" + c.Files() + "' > '" +
                        c.Root() + "/clamdscan.out' 2>&1";
  for (auto _ : state) {
    double seconds[2];
    for (int pass = 0; pass < 2 && fs::exists(socket); ++pass) {
      auto started = std::chrono::steady_clock::now();
      int status = Run(command);
      seconds[pass] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code != (c.Infected() ? 1 : 0)) state.SkipWithError("clamdscan failed");
    }
    state.counters["first_s"] = seconds[0];
    state.counters["repeat_s"] = seconds[1];
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}
BENCHMARK(BM_ClamdCorpusTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// clamscan, started on the whole corpus with the same signatures.
void ClamscanRun(benchmark::State& state, bool corpus) {
  const Corpus& c = TheCorpus();
  std::string target = corpus ? c.Files() : c.Root() + "/empty";
  std::filesystem::create_directories(c.Root() + "/empty");
  std::string report = c.Root() + "/clamscan.out";
  std::string command = "clamscan --infected --no-summary -d '" + c.Root() + "/clamdb' -r '" + target + "' > '" + report + "' 2>&1";
  for (auto _ : state) {
    int status = Run(command);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != (corpus && c.Infected() ? 1 : 0)) state.SkipWithError("clamscan failed");
  }
  if (corpus) {
    std::ifstream in(report);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.find(" FOUND") != std::string::npos;
    if (lines != c.Infected())
      state.SkipWithError(("clamscan found " + std::to_string(lines) + " infected files, not " +
                           std::to_string(c.Infected())).c_str());
    state.counters["files"] = static_cast<double>(c.Paths().size());
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(c.Paths().size()) * state.iterations(), benchmark::Counter::kIsRate);
  }
}
void BM_ClamscanCorpus(benchmark::State& state) { ClamscanRun(state, true); }
void BM_ClamscanStartup(benchmark::State& state) { ClamscanRun(state, false); }
BENCHMARK(BM_ClamscanStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ClamscanCorpus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
