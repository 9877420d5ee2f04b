// A stored proxy password, as any registry writer could leave it.
#include <cstdint>
#include <string>

#include "common/text/StringConversion.h"
#include "updater/context/PasswordScrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::wstring stored;
  if (!PalderSoftware::TryUtf8ToWide(std::string(reinterpret_cast<const char*>(data), size), stored)) return 0;
  std::wstring plain;
  PalderSoftware::UnscramblePassword(stored, plain);
  return 0;
}
