// The updater's work beside the tools an operator would use for the same
// work, in the same run, on loopback:
//   - a check that finds nothing new, with two cached 50 MB packages, against
//     md5sum of both files plus curl of the update information;
//   - a 200 MB package download against curl -o;
//   - an engine deployment (7za into a new folder, publication) against 7za x
//     of the same package.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "support/RunTool.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "updater/store/EngineDeployment.h"
#include "updater/transfer/HttpClient.h"
#include "updater/transfer/Md5File.h"
#include "updater/store/UpdateCheck.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;
using namespace VexgardTest;
namespace fs = std::filesystem;
namespace PK = PalderSoftware::ProductKey;

namespace {

// Writes the same bytes on every run: a 64-bit Mersenne Twister seeded with 42 fills blocks of
// 65536 words, which is 524288 bytes. Each write is cut to what remains, so a 128 KiB file takes a
// single write of 131072 bytes.
void RandomFile(const std::string& path, size_t bytes) {
  std::mt19937_64 random(42);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (size_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, bytes - written)));
  }
}

std::string Md5Of(const std::string& path) {
  CSimpleFile file(path);
  return Md5File(file);
}

// Set up once: a TLS server on loopback serving root/www with a test CA, an install folder whose
// Temp cache already holds both packages, registry settings and a zip made of many small files.
// The registry values are written before LoadSettings reads them. The hashes in the registry, the
// checksums in index.xml and the cached copies all agree, which is what lets the check find
// nothing new.
struct World {
  World()
      : certificates(root / "ca"), server(root / "www", root / "server", &certificates),
        service({SystemClock(), wait, steps}) {
    install = root / "opt/vexgard";
    fs::create_directories(install + "/Temp");
    fs::create_symlink("/usr/bin/7za", install + "/7za");
    // Two 50 MB packages, already in the cache, and a 200 MB one.
    fs::create_directories(root / "www/pkg");
    RandomFile(root / "www/pkg/engine.zip", 50u << 20);
    RandomFile(root / "www/pkg/ides.zip", 50u << 20);
    RandomFile(root / "www/pkg/big.bin", 200u << 20);
    // The cache copies are byte for byte the served files, so their MD5s match the checksums
    // published in index.xml.
    fs::copy_file(root / "www/pkg/engine.zip", install + "/Temp/engine.zip");
    fs::copy_file(root / "www/pkg/ides.zip", install + "/Temp/ides.zip");
    std::string engineMd5 = Md5Of(root / "www/pkg/engine.zip");
    std::string ideMd5 = Md5Of(root / "www/pkg/ides.zip");
    WriteFile(root / "www/vexfetch/index.xml",
              "<UpdateInfo><File Name=\"engine\" URL=\"" + server.Url("/pkg/engine.zip") + "\" Checksum=\"" + engineMd5 +
                  "\" Version=\"1.0\"/><File Name=\"ide\" URL=\"" + server.Url("/pkg/ides.zip") + "\" Checksum=\"" +
                  ideMd5 + "\" Version=\"1\"/></UpdateInfo>");
    CRegistryKey key;
    key.Create(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    key.SetString(PK::kInstallPath, Utf8ToWide(install));
    key.SetString(PK::kUpdateUrl, Utf8ToWide(server.Url("/vexfetch/")));
    // Stored hashes equal the published checksums, so neither component looks newer.
    key.SetString(PK::kEngineHash, Utf8ToWide(engineMd5));
    key.SetString(PK::kIdeHash, Utf8ToWide(ideMd5));
    key.SetDword(PK::kLogMask, 0);
    service.Settings().LoadSettings();
    // The engine check is replaced by a lambda that does nothing, so any package passes it.
    service.SetEngineProver([](const std::wstring&) {});

    // An engine package of many small files, as real ones are.
    std::string staging = root / "stage";
    fs::create_directories(staging);
    // The package holds 400 files of 128 KiB each, which is 50 MiB before compression.
    for (int i = 0; i < 400; ++i) RandomFile(staging + "/data" + std::to_string(i) + ".ide", 128u << 10);
    enginePackage = root / "engine-deploy.zip";
    // -mx=1 is the fastest zip compression. "staging/." adds the folder's contents rather than the
    // folder itself.
    RunTool("/usr/bin/7za", {"a", "-tzip", "-mx=1", "-bd", enginePackage, staging + "/."});
  }
  // Members are built in declaration order, not in initializer-list order. root must come before
  // certificates and server, which take paths from it, and wait and steps before service.
  // Reordering these members breaks construction.
  TempRoot root;
  TestCertificates certificates;
  UpdateServer server;
  CEventScheduleWait wait;
  NoUpdateSteps steps;
  CVexfetch service;
  std::string install;
  std::string enginePackage;
};

// A function-local static, built on first use and shared by every benchmark. Since each benchmark
// calls it before its timed loop, setup time is never measured.
World& TheWorld() {
  static World world;
  return world;
}

void BM_CheckFindsNothingNew(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    CheckForUpdates(w.service.Job());
    if (w.service.StatusText() != L"Vexgard up-to-date.") state.SkipWithError("the check did not find everything current");
  }
}
// Real time is measured because much of the work happens in other processes or threads.
BENCHMARK(BM_CheckFindsNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Baseline_Md5sumAndCurl(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    RunTool("/usr/bin/md5sum", {w.install + "/Temp/engine.zip", w.install + "/Temp/ides.zip"});
    // The update information is fetched to /dev/null, trusting only the test CA.
    RunTool("/usr/bin/curl", {"-s", "--cacert", w.certificates.Path("ca.pem"), "-o", "/dev/null",
                              w.server.Url("/vexfetch/?version=1.1.5.1710&bit=64")});
  }
}
BENCHMARK(BM_Baseline_Md5sumAndCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Download200MB(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    // A new client and a truncated output file each iteration, so no connection or data carries
    // over between runs.
    HttpClient client;
    std::ofstream out(w.root / "download.bin", std::ios::binary | std::ios::trunc);
    if (!client.Get(Utf8ToWide(w.server.Url("/pkg/big.bin")), out)) state.SkipWithError("download failed");
  }
}
BENCHMARK(BM_Download200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Baseline_CurlDownload200MB(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state)
    RunTool("/usr/bin/curl", {"-s", "--cacert", w.certificates.Path("ca.pem"), "-o", w.root / "download-curl.bin",
                              w.server.Url("/pkg/big.bin")});
}
BENCHMARK(BM_Baseline_CurlDownload200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DeployEngine(benchmark::State& state) {
  World& w = TheWorld();
  // The counter gives each iteration its own version folder and checksum.
  int n = 0;
  for (auto _ : state) {
    ComponentInfo engine;
    engine.Name = L"engine";
    engine.Version = L"bench-" + std::to_wstring(n);
    engine.Checksum = std::to_wstring(n++);  // always new
    engine.LocalFile = Utf8ToWide(w.enginePackage);
    ComponentInfo ide;  // the IDE step is skipped: same (empty) checksum
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    key.SetString(PK::kIdeHash, L"");
    DeployUpdate(w.service.Job(), engine, ide);
    // Cleanup is left out of the timing. n was already incremented, so n - 1 names this
    // iteration's folder: the first iteration deploys bench-0 and then removes bench-0.
    state.PauseTiming();
    fs::remove_all(w.install + "/Engine/bench-" + std::to_string(n - 1));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeployEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Baseline_7zaExtract(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    // 7za takes the output folder joined to -o with no space; -y answers yes to any prompt.
    RunTool("/usr/bin/7za", {"x", "-y", "-o" + w.root / "plain", w.enginePackage});
    state.PauseTiming();
    // Removed untimed, so every extraction writes into a folder that does not yet exist, as the
    // deployment does.
    fs::remove_all(w.root / "plain");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Baseline_7zaExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
