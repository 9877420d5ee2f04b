// The plug-in's scan speed and memory on the shared corpus: files per second
// through scanner objects with one and two threads beside clamdscan
// --multiscan against a clamd started here with the same signatures; scan
// latency with and without a reload storm; the memory of each further
// scanner object; the resident memory across engine reloads.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bench/BenchCorpus.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "scanner/SophosScanner.h"
#include "support/FakeClock.h"

using namespace VexgardBench;

namespace {

// The product installed over the corpus's root, with two engine folders
// holding the same library and data (a reload flips between them).
struct Product {
  Product() {
    const Corpus& corpus = TheCorpus();
    install = corpus.Root() + "/opt/vexgard";
    fs::create_directories(install + "/Temp");
    engines[0] = corpus.Engine();
    engines[1] = corpus.Root() + "/engine-b";
    fs::create_directories(engines[1]);
    for (const auto& entry : fs::directory_iterator(engines[0]))
      fs::copy_file(entry.path(), engines[1] + "/" + entry.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    Set(PalderSoftware::ProductKey::kInstallPath, install);
    Publish(0);
    PalderSoftware::SetScannerClock(&clock);
  }
  void Set(const wchar_t* name, const std::string& value) {
    PalderSoftware::CRegistryKey key;
    key.Create(HKEY_LOCAL_MACHINE, PalderSoftware::ProductKey::kPath, KEY_ALL_ACCESS);
    key.SetString(name, PalderSoftware::Utf8ToWide(value));
  }
  // Publishes the other folder and moves the clock past the full check.
  void Publish(int n) {
    Set(PalderSoftware::ProductKey::kEnginePath, engines[n % 2]);
    Set(PalderSoftware::ProductKey::kEngineHash, "hash-" + std::to_string(n));
    clock.AdvanceSeconds(16);
  }
  std::string install;
  std::string engines[2];
  VexgardTest::FakeClock clock;
};

Product& TheProduct() {
  static Product product;
  return product;
}

struct Scanner {
  Scanner() : object(new PalderSoftware::CSophosScanner) {
    Vexscan::ScannerHostConfig config;
    Vexscan::ScannerInfo info;
    Vexscan::CScannerString error;
    ok = object->Initialise(&config, &info, &error) == 0;
  }
  ~Scanner() { object->Release(); }
  int Scan(const std::string& path) {
    Vexscan::CScannerString virus, message;
    return object->ScanFile(path.c_str(), &virus, &message);
  }
  Vexscan::IScanner* object;
  bool ok = false;
};

double ResidentMiB() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Every corpus file scanned once, spread over one scanner object per thread.
void BM_PluginScanCorpus(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  TheProduct();
  std::vector<std::unique_ptr<Scanner>> scanners;
  for (int t = 0; t < state.range(0); ++t) {
    scanners.push_back(std::make_unique<Scanner>());
    if (!scanners.back()->ok) return state.SkipWithError("Initialise failed");
  }
  scanners[0]->Scan(corpus.Paths()[0]);
  for (auto _ : state) {
    std::atomic<size_t> next{0}, found{0}, failed{0};
    std::vector<std::thread> workers;
    for (auto& scanner : scanners) {
      workers.emplace_back([&, s = scanner.get()] {
        for (size_t i; (i = next++) < corpus.Paths().size();) {
          int code = s->Scan(corpus.Paths()[i]);
          if (code == 1) ++found;
          else if (code != 0) ++failed;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    if (failed || found != corpus.Infected()) state.SkipWithError("wrong verdicts");
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(corpus.Paths().size()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PluginScanCorpus)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// clamd started here on the corpus's signatures; clamdscan --multiscan of the
// whole corpus through its socket.
void BM_ClamdscanMultiscan(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  std::string conf = corpus.Root() + "/clamd.conf";
  std::string socket = corpus.Root() + "/clamd.sock";
  Write(conf, "LocalSocket " + socket + "\nDatabaseDirectory " + corpus.Root() + "/clamdb\nForeground yes\n" +
                  "MaxThreads 2\nLogFile " + corpus.Root() + "/clamd.log\nPidFile " + corpus.Root() + "/clamd.pid\n");
  pid_t clamd = ::fork();
  if (clamd == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl("/usr/sbin/clamd", "clamd", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 600 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!fs::exists(socket)) {
    ::kill(clamd, SIGTERM);
    ::waitpid(clamd, nullptr, 0);
    return state.SkipWithError("clamd did not start");
  }
  std::string report = corpus.Root() + "/clamdscan.out";
  std::string command = "clamdscan --multiscan --infected --no-summary -c '" + conf + "' '" + corpus.Files() +
                        "' > '" + report + "' 2>&1";
  for (auto _ : state) {
    int status = Run(command);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) state.SkipWithError("clamdscan failed");
  }
  std::ifstream in(report);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.find(" FOUND") != std::string::npos;
  if (lines != corpus.Infected()) state.SkipWithError(("clamdscan found " + std::to_string(lines)).c_str());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(corpus.Paths().size()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  ::kill(clamd, SIGTERM);
  ::waitpid(clamd, nullptr, 0);
}
BENCHMARK(BM_ClamdscanMultiscan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Per-scan latency of one object over the corpus's small text files; with
// the argument 1 a thread publishes the other engine folder every 200 ms.
void BM_ScanLatency(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  Product& product = TheProduct();
  std::vector<std::string> files;
  for (const auto& path : corpus.Paths())
    if (path.find("/text-") != std::string::npos) files.push_back(path);
  Scanner scanner;
  if (!scanner.ok) return state.SkipWithError("Initialise failed");
  std::atomic<bool> stop{false};
  std::thread storm;
  if (state.range(0)) {
    storm = std::thread([&] {
      for (int n = 1; !stop; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        product.Publish(n);
      }
    });
  }
  std::vector<double> latencies;
  size_t i = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    int code = scanner.Scan(files[i++ % files.size()]);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (code < 0) state.SkipWithError("scan failed");
  }
  stop = true;
  if (storm.joinable()) storm.join();
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_ScanLatency)->Arg(0)->Arg(1)->Iterations(3000)->UseRealTime();

// The resident memory one more initialised scanner object costs once the
// first has compiled the signatures (the average of eight more).
void BM_MemoryPerObject(benchmark::State& state) {
  TheProduct();
  for (auto _ : state) {
    Scanner first;
    if (!first.ok) return state.SkipWithError("Initialise failed");
    first.Scan(TheCorpus().Paths()[0]);
    double before = ResidentMiB();
    std::vector<std::unique_ptr<Scanner>> more;
    for (int i = 0; i < 8; ++i) {
      more.push_back(std::make_unique<Scanner>());
      more.back()->Scan(TheCorpus().Paths()[0]);
    }
    state.counters["first_object_MiB"] = before;
    state.counters["per_object_KiB"] = (ResidentMiB() - before) * 1024.0 / 8.0;
  }
}
BENCHMARK(BM_MemoryPerObject)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory of the process across 20 reloads from alternating engine
// folders: after the first reload, after the last, and the highest.
void BM_ResidentAcrossReloads(benchmark::State& state) {
  Product& product = TheProduct();
  const std::string sample = TheCorpus().Paths()[0];
  for (auto _ : state) {
    Scanner scanner;
    if (!scanner.ok) return state.SkipWithError("Initialise failed");
    double first = 0, last = 0, highest = 0;
    for (int n = 1; n <= 20; ++n) {
      product.Publish(n);
      if (scanner.Scan(sample) < 0) state.SkipWithError("scan failed");
      last = ResidentMiB();
      if (n == 1) first = last;
      highest = std::max(highest, last);
    }
    state.counters["rss_after_1_MiB"] = first;
    state.counters["rss_after_20_MiB"] = last;
    state.counters["rss_max_MiB"] = highest;
  }
}
BENCHMARK(BM_ResidentAcrossReloads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
