// The plug-in's only exports: the two factories of scanner objects.
#include "scanner/SophosScannerEx.h"

#define VEXSCAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Null when memory or anything else the object needs runs out: nothing is
// thrown to the host.
template <typename Scanner>
Vexscan::IScanner* Create() noexcept {
  try {
    return static_cast<Vexscan::IScanner*>(new Scanner);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

VEXSCAN_EXPORT Vexscan::IScanner* CreateScannerInterface(std::int32_t version) {
  if (static_cast<std::uint32_t>(version) != Vexscan::kScannerInterfaceVersion) return nullptr;
  return Create<PalderSoftware::CSophosScanner>();
}

VEXSCAN_EXPORT Vexscan::IScanner* CreateScannerExInterface(std::int32_t version) {
  if (static_cast<std::uint32_t>(version) != Vexscan::kScannerExInterfaceVersion) return nullptr;
  return Create<PalderSoftware::CSophosScannerEx>();
}
