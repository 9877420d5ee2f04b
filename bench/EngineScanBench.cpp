// The engine's sweep speed through its interface, beside clamscan with the
// same signatures on the same files, and the cost of creating an engine and
// loading its data.
//
// The corpus (generated here, once per run, in a temporary folder): text and
// binary files of mixed sizes, zip archives, zips nested in zips, tar.gz and
// 7z archives; every 40th file carries the standard anti-virus test file.
// The data set: the test file's pattern and hash, plus 1,000 content patterns
// and 1,000 file hashes that match nothing. clamscan gets the same signature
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

#include "common/engine/SaviInterfaces.h"
#include "common/engine/SaviLoader.h"
#include "common/text/StringConversion.h"

using PalderSoftware::ComPtr;

namespace {

namespace fs = std::filesystem;

std::string Eicar() { return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

int Run(const std::string& command) { return std::system(command.c_str()); }

class Corpus {
 public:
  Corpus() {
    char pattern[] = "/tmp/vexgard-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    m_root = pattern;
    // The engine keeps moniker state in the registry: a registry of our own.
    ::setenv("VEXGARD_ROOT", m_root.c_str(), 1);
    m_files = m_root + "/corpus";
    m_engine = m_root + "/engine";
    fs::create_directories(m_engine);
    fs::copy_file(SAVI_LIBRARY, m_engine + "/savi.so");
    WriteSignatures();
    Generate();
  }
  // VEXGARD_BENCH_KEEP=1 keeps the corpus for a closer look.
  ~Corpus() {
    const char* keep = std::getenv("VEXGARD_BENCH_KEEP");
    std::error_code ec;
    if (keep && std::string(keep) == "1") {
      std::fprintf(stderr, "corpus kept in %s\n", m_root.c_str());
      return;
    }
    fs::remove_all(m_root, ec);
  }

  const std::string& Root() const { return m_root; }
  const std::string& Engine() const { return m_engine; }
  const std::string& Files() const { return m_files; }
  const std::vector<std::string>& Paths() const { return m_paths; }
  size_t Infected() const { return m_infected; }

 private:
  void WriteSignatures() {
    std::mt19937 random(7);
    std::string ndb = "Bench-EICAR:0:*:" + Hex(Eicar()) + "\n";
    std::string hdb = "44d88612fea8a8f36de82e1278abb02f:68:Bench-EICAR\n";
    for (int i = 0; i < 1000; ++i) {
      std::string bytes(16, '\0'), hash(16, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      for (char& c : hash) c = static_cast<char>(random());
      ndb += "Bench-Pattern-" + std::to_string(i) + ":0:*:" + Hex(bytes) + "\n";
      hdb += Hex(hash) + ":" + std::to_string(1000 + i) + ":Bench-Hash-" + std::to_string(i) + "\n";
    }
    char today[16];
    std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
    Write(m_engine + "/bench.ide",
          std::string("VEXGARD-IDE 1\nType: MAIN\nReleased: ") + today + "\nVersion: 1\n\n[ndb]\n" + ndb + "[hdb]\n" + hdb);
    Write(m_root + "/clamdb/bench.ndb", ndb);
    Write(m_root + "/clamdb/bench.hdb", hdb);
  }

  std::string Text(size_t size) {
    static const char* words[] = {"gateway", "message", "archive", "report", "quarterly", "invoice", "the",
                                  "scanner", "attached", "please", "find", "update", "engine", "data"};
    std::string text;
    while (text.size() < size) {
      text += words[m_random() % 14];
      text += m_random() % 12 == 0 ? "\n" : " ";
    }
    return text;
  }
  std::string Binary(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 7 == 0 ? m_random() : i * 31);
    return bytes;
  }
  size_t Size(size_t low, size_t high) { return low + m_random() % (high - low); }

  // Every 40th file carries the test file.
  bool NextInfected() { return ++m_count % 40 == 0; }

  void Zip(const std::string& path, std::vector<std::pair<std::string, std::string>> members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (auto& [name, content] : members)
      zip_file_add(archive, name.c_str(), zip_source_buffer(archive, content.data(), content.size(), 0), 0);
    zip_close(archive);
  }

  void Add(const std::string& path, bool infected) {
    m_paths.push_back(path);
    if (infected) ++m_infected;
  }

  void Generate() {
    fs::create_directories(m_files);
    for (int i = 0; i < 1200; ++i) {
      bool infected = NextInfected();
      std::string path = m_files + "/text-" + std::to_string(i) + ".txt";
      Write(path, Text(Size(1024, 16384)) + (infected ? Eicar() : ""));
      Add(path, infected);
    }
    for (int i = 0; i < 500; ++i) {
      bool infected = NextInfected();
      std::string path = m_files + "/data-" + std::to_string(i) + ".bin";
      Write(path, Binary(Size(16384, 262144)) + (infected ? Eicar() : ""));
      Add(path, infected);
    }
    for (int i = 0; i < 300; ++i) {
      bool infected = NextInfected();
      std::vector<std::pair<std::string, std::string>> members;
      for (size_t m = 0, n = 2 + m_random() % 5; m < n; ++m)
        members.emplace_back("member-" + std::to_string(m) + ".txt", m % 2 ? Binary(Size(2048, 65536)) : Text(Size(2048, 65536)));
      if (infected) members.emplace_back("payload.com", Eicar() + Text(4096));
      std::string path = m_files + "/archive-" + std::to_string(i) + ".zip";
      Zip(path, members);
      Add(path, infected);
    }
    for (int i = 0; i < 100; ++i) {
      bool infected = NextInfected();
      std::string inner = m_root + "/inner.zip";
      std::vector<std::pair<std::string, std::string>> members = {{"a.txt", Text(Size(2048, 32768))}};
      if (infected) members.emplace_back("payload.com", Eicar());
      Zip(inner, members);
      std::ifstream in(inner, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string path = m_files + "/nested-" + std::to_string(i) + ".zip";
      Zip(path, {{"inner.zip", bytes}, {"notes.txt", Text(4096)}});
      Add(path, infected);
    }
    // tar.gz and 7z through their own tools, from a staging folder.
    std::string staging = m_root + "/staging";
    for (int i = 0; i < 200; ++i) {
      bool infected = NextInfected();
      fs::remove_all(staging);
      Write(staging + "/report.txt", Text(Size(4096, 65536)));
      Write(staging + "/table.bin", Binary(Size(4096, 65536)));
      if (infected) Write(staging + "/payload.com", Eicar() + Text(2048));
      bool seven = i % 4 == 3;
      std::string path = m_files + "/bundle-" + std::to_string(i) + (seven ? ".7z" : ".tar.gz");
      std::string command = seven ? "cd '" + staging + "' && 7za a -bd -y -bso0 -bsp0 '" + path + "' . >/dev/null"
                                  : "tar czf '" + path + "' -C '" + staging + "' .";
      if (Run(command) != 0) std::abort();
      Add(path, infected);
    }
    fs::remove_all(staging);
  }

  std::string m_root, m_files, m_engine;
  std::vector<std::string> m_paths;
  size_t m_infected = 0;
  unsigned m_count = 0;
  std::mt19937 m_random{42};
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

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
