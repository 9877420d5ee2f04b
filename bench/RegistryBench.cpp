// Registry reads as the programs make them: one value from an open key, and
// the open-read-close round a scanner object makes at most every 15 seconds
// (engine path, the three live-protection values and the two hashes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/registry/RegistryKey.h"

using namespace PalderSoftware;

namespace {

// The key every benchmark here reads, and the one BenchRoot fills.
const std::wstring kKey = L"SOFTWARE\\Quarrix\\Vexgard";
// All six are written as strings by BenchRoot, so each query finds its value.
const wchar_t* const kScannerValues[] = {L"EnginePath",    L"SXLHexIDCustomer", L"SXLServerList",
                                         L"SXLTopLevelDomain", L"EngineHash",   L"IDEHash"};

// A machine root of its own, filled like an installed machine.
struct BenchRoot {
  // VEXGARD_ROOT is pointed at the fresh temporary folder before any key is created, so every
  // registry write lands there.
  BenchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexgard-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    ::setenv("VEXGARD_ROOT", path.c_str(), 1);
    CRegistryKey key;
    key.Create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
    key.SetString(L"InstallPath", L"/opt/vexgard");
    key.SetString(L"EnginePath", L"/opt/vexgard/Engine/5.97.0");
    key.SetString(L"SXLHexIDCustomer", L"0123456789abcdef0123456789abcdef");
    key.SetString(L"SXLServerList", L"4.sophosxl.net;4.sophosxl.com");
    key.SetString(L"SXLTopLevelDomain", L"sophosxl.net");
    key.SetString(L"EngineHash", L"0cc175b9c0f1b6a831c399e269772661");
    key.SetString(L"IDEHash", L"92eb5ffee6ae2fec3ad71c777531578f");
    key.SetDword(L"LogMask", 0xFFFFFFFE);
    // Forty more DWORDs give the key 48 values, so reads pick from a full key rather than a
    // near-empty one.
    for (int i = 0; i < 40; ++i) key.SetDword(L"Setting" + std::to_wstring(i), static_cast<DWORD>(i));
  }
  ~BenchRoot() { std::filesystem::remove_all(path); }
  std::string path;
};

BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

void BM_QueryDwordOnOpenKey(benchmark::State& state) {
  Root();
  CRegistryKey key;
  // Opened once outside the loop, so only QueryDword is timed.
  key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  DWORD value = 0;
  for (auto _ : state) {
    key.QueryDword(L"LogMask", value, 0);
    // Keeps the compiler from dropping the read whose result is otherwise unused.
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_QueryDwordOnOpenKey);

void BM_QueryStringOnOpenKey(benchmark::State& state) {
  Root();
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  std::wstring value;
  for (auto _ : state) {
    key.QueryString(L"EngineHash", value);
    benchmark::DoNotOptimize(value.data());
  }
}
BENCHMARK(BM_QueryStringOnOpenKey);

// Each iteration builds a new key object, opens it, reads all six strings and lets the object go,
// timing the whole round.
void BM_ScannerOpenReadClose(benchmark::State& state) {
  Root();
  std::wstring value;
  for (auto _ : state) {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
    // An empty default stands in for any value that cannot be read. Only the last value read goes
    // to DoNotOptimize.
    for (const wchar_t* name : kScannerValues) key.QueryString(name, value, L"");
    benchmark::DoNotOptimize(value.data());
  }
}
BENCHMARK(BM_ScannerOpenReadClose);

}  // namespace

BENCHMARK_MAIN();
