// The library's entry point: DllGetClassObject and the engine's class factory.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/ComObject.h"
#include "engine/SaviEngine.h"

namespace SaviEngine {

namespace {

// The version stamp, in a section of its own so that the packaging can
// rewrite it in a built library (objcopy --update-section). The text is
// "VEXGARD-ENGINE-VERSION major.minor build", NUL-padded to 64 bytes.
// Read through volatile so the compiler cannot fold the text in.
__attribute__((section(".vexgard_engine"), used)) volatile const char kVersionStamp[64] =
    "VEXGARD-ENGINE-VERSION 3.82 1";

CEngineClassFactory g_factory(&NewEngine);

}  // namespace

EngineVersion ReadEngineVersion() {
  std::string text;
  for (size_t i = 0; i < sizeof kVersionStamp && kVersionStamp[i]; ++i) text.push_back(kVersionStamp[i]);
  unsigned major = 0, minor = 0, build = 0;
  size_t space = text.find(' ');
  if (space != std::string::npos) std::sscanf(text.c_str() + space + 1, "%u.%u %u", &major, &minor, &build);
  return EngineVersion{((major & 0xFFFFu) << 16) | (minor & 0xFFFFu), build};
}

std::string LibraryFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&ReadEngineVersion), &info) || !info.dli_fname) return ".";
  // The path the client loaded us by, so that the folder reads as the client
  // wrote it.
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace SaviEngine

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                            void** object) {
  return SaviEngine::g_factory.ServeClassObject(clsid, iid, object);
}
