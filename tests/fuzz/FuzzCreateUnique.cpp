// A file name from a package or a server, made unique in a folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/ExceptionBase.h"
#include "common/files/CreateUnique.h"
#include "common/text/StringConversion.h"

namespace {
std::wstring g_folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vexgard-fuzz-unique-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_folder = PalderSoftware::Utf8ToWide(pattern);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::wstring name;
  if (!PalderSoftware::TryUtf8ToWide(std::string(reinterpret_cast<const char*>(data), size), name)) return 0;
  try {
    std::wstring unique = PalderSoftware::CreateUnique(g_folder, name.c_str());
    // Whatever the name held, the answer is one new name in the folder.
    if (unique.rfind(g_folder + L"/", 0) != 0) std::abort();
    std::wstring leaf = unique.substr(g_folder.size() + 1);
    if (leaf.empty() || leaf == L"." || leaf == L".." || leaf.find(L'/') != std::wstring::npos) std::abort();
  } catch (const ExceptionBase&) {
  }
  return 0;
}
