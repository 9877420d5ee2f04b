// Addresses from the update information and the settings: parsed, rebuilt,
// and decoded and encoded again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/transfer/ParsedUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto url = PalderSoftware::ParsedUrl::Parse(text)) {
    std::string rebuilt = url->Rebuild();
    // What was rebuilt parses again to the same address.
    auto again = PalderSoftware::ParsedUrl::Parse(rebuilt);
    if (!again || again->Rebuild() != rebuilt) std::abort();
  }
  std::string decoded = PalderSoftware::UrlDecode(text);
  if (PalderSoftware::UrlDecode(PalderSoftware::UrlEncode(decoded)) != PalderSoftware::UrlDecode(decoded)) std::abort();
  return 0;
}
