// The update information, as a server could send it, to the component list.
#include <cstdint>
#include <string>

#include "common/base/ExceptionBase.h"
#include "updater/store/UpdateInformation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  try {
    PalderSoftware::ReadUpdateInformation(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const ExceptionBase&) {
  }
  return 0;
}
