// The engine's sweep speed through its interface, beside clamscan with the
// same signatures on the same files, and the cost of creating an engine and
// loading its data.
//
// The corpus is bench/BenchCorpus.h's; clamscan gets the same signature
// lines in its own database files.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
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

// Every corpus file swept once, by one instance per thread.
void BM_SweepCorpus(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  int threads = static_cast<int>(state.range(0));
  std::vector<ComPtr<ISaviEngine>> engines;
  for (int t = 0; t < threads; ++t) {
    engines.push_back(NewEngine(t));
    if (!engines.back() || FAILED(engines.back()->LoadVirusData())) {
      state.SkipWithError("engine did not load");
      return;
    }
  }
  std::vector<std::wstring> paths;
  for (const std::string& path : corpus.Paths()) paths.push_back(PalderSoftware::Utf8ToWide(path));
  for (auto _ : state) {
    std::atomic<size_t> next{0}, found{0}, failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (size_t i; (i = next++) < paths.size();) {
          HRESULT hr = engines[t]->SweepFile(paths[i].c_str(), IID_ISweepResultList, nullptr);
          if (hr == SAVI_S_VIRUS_FOUND) ++found;
          else if (hr != S_OK) ++failed;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    if (found != corpus.Infected() || failed != 0) state.SkipWithError("wrong verdicts");
  }
  for (auto& engine : engines) engine->Terminate();
  state.counters["files"] = static_cast<double>(paths.size());
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(paths.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SweepCorpus)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
