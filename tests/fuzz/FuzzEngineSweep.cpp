// Arbitrary bytes swept through the engine's own interface, the way a gateway
// hands it traffic: the zip structure check, every container libclamav opens
// and the engine's handling of what it says.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/engine/SaviInterfaces.h"
#include "common/engine/SaviLoader.h"
#include "common/text/StringConversion.h"

namespace {

// The loader outlives the engine it made: both live until the process ends.
PalderSoftware::CSaviLoader g_loader;
PalderSoftware::ComPtr<ISaviEngine> g_engine;
std::string g_file;

void Fail(const char* what) {
  std::fprintf(stderr, "engine set-up failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vexgard-fuzz-engine-XXXXXX";
  if (!mkdtemp(pattern)) Fail("folder");
  std::string folder = pattern;
  setenv("VEXGARD_ROOT", folder.c_str(), 1);
  std::filesystem::copy_file(SAVI_LIBRARY, folder + "/savi.so");
  std::ofstream(folder + "/test.ide") << "VEXGARD-IDE 1\nType: IDE\nReleased: 2026-12-01\n\n[ndb]\n"
                                         "Test-Pattern:0:*:58354f2150254041505b345c505a58353428505e2937434329377d\n";
  g_file = folder + "/input";
  std::string error;
  if (!g_loader.Load(folder + "/savi.so", error)) Fail(error.c_str());
  if (FAILED(g_loader.CreateEngine(g_engine))) Fail("create");
  if (FAILED(g_engine->InitialiseWithMoniker(L"Fuzz"))) Fail("initialise");
  if (FAILED(g_engine->LoadVirusData())) Fail("data");
  // Terminated before the statics go, so the data set is released in order.
  std::atexit([] {
    g_engine->Terminate();
    g_engine.Reset();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::wstring path = PalderSoftware::Utf8ToWide(g_file);
  HRESULT code = g_engine->SweepFile(path.c_str(), IID_ISweepResultList, nullptr);
  // Every answer is one of the sweep's documented codes.
  switch (static_cast<unsigned>(code)) {
    case 0x00000000: case 0x20040203: case 0xA0040210: case 0xA0040212: case 0xA004021A: case 0xA0040225:
    case 0xA004020A: case 0xA004020C:
      break;
    default:
      std::fprintf(stderr, "unexpected sweep answer 0x%08X\n", static_cast<unsigned>(code));
      std::abort();
  }
  return 0;
}
