// Registry key paths and value data from outside: the first line is a key
// path, the second a value name, the rest the value's data, written and read
// back through the real registry in a machine root of its own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/ExceptionBase.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vexgard-fuzz-registry-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_root = pattern;
  setenv("VEXGARD_ROOT", g_root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t first = text.find('\n');
  size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  std::wstring path, name, value;
  if (!PalderSoftware::TryUtf8ToWide(text.substr(0, first), path)) return 0;
  if (first != std::string::npos &&
      !PalderSoftware::TryUtf8ToWide(text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                         : second - first - 1),
                                     name))
    return 0;
  if (second != std::string::npos && !PalderSoftware::TryUtf8ToWide(text.substr(second + 1), value)) return 0;
  try {
    PalderSoftware::CRegistryKey key;
    key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Fuzz\\" + path, KEY_ALL_ACCESS);
    key.SetString(name, value);
    std::wstring back;
    key.QueryString(name, back, L"");
    if (back != value) std::abort();
    key.SetDword(name + L"#", static_cast<DWORD>(size));
    key.DeleteValue(name, false);
  } catch (const ExceptionBase&) {
  }
  return 0;
}
