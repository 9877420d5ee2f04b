// The plug-in's only exports: the two factories of scanner objects.
#include <new>

#include "scanner/SophosScannerEx.h"

#define VEXSCAN_EXPORT extern "C" __attribute__((visibility("default")))

VEXSCAN_EXPORT Vexscan::IScanner* CreateScannerInterface(std::int32_t version) {
  if (static_cast<std::uint32_t>(version) != Vexscan::kScannerInterfaceVersion) return nullptr;
  auto* scanner = new (std::nothrow) PalderSoftware::CSophosScanner;
  return scanner ? static_cast<Vexscan::IScanner*>(scanner) : nullptr;
}

VEXSCAN_EXPORT Vexscan::IScanner* CreateScannerExInterface(std::int32_t version) {
  if (static_cast<std::uint32_t>(version) != Vexscan::kScannerExInterfaceVersion) return nullptr;
  auto* scanner = new (std::nothrow) PalderSoftware::CSophosScannerEx;
  return scanner ? static_cast<Vexscan::IScanner*>(scanner) : nullptr;
}
