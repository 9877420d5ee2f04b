// A virus-data file as an update could bring it.
#include <cstdint>
#include <string>

#include "engine/IdeFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SaviEngine::IdeFile file;
  std::string reason;
  SaviEngine::ParseIdeFile(text, file, reason);
  SaviEngine::IdeFile header;
  SaviEngine::ParseIdeHeader(text, header, reason);
  return 0;
}
