// Built with no include folder of the project: the host header stands alone.
// It also pins the binary layout of every record a host shares with the
// plug-in (x86-64, Itanium C++ ABI); docs/SCANNER.md gives the same figures.
#include <cstddef>

#include "ScannerInterface.h"

// The records with a virtual table are not standard-layout; their offsets
// are still fixed by the ABI, which is what is checked here.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

static_assert(sizeof(Vexscan::GUID) == 16 && alignof(Vexscan::GUID) == 4);
static_assert(offsetof(Vexscan::GUID, Data1) == 0 && offsetof(Vexscan::GUID, Data2) == 4 &&
              offsetof(Vexscan::GUID, Data3) == 6 && offsetof(Vexscan::GUID, Data4) == 8);

// A table pointer, then the text pointer.
static_assert(sizeof(CScannerString) == 16 && alignof(CScannerString) == 8);

static_assert(sizeof(ScannerHostConfig) == 16 && alignof(ScannerHostConfig) == 8);
static_assert(offsetof(ScannerHostConfig, size) == 0 && offsetof(ScannerHostConfig, hostData) == 8);

static_assert(sizeof(ScannerInfo) == 136 && alignof(ScannerInfo) == 8);
static_assert(offsetof(ScannerInfo, productName) == 0);
static_assert(offsetof(ScannerInfo, vendorName) == 16);
static_assert(offsetof(ScannerInfo, vendorWebAddress) == 32);
static_assert(offsetof(ScannerInfo, started) == 48);
static_assert(offsetof(ScannerInfo, reserved) == 49);
static_assert(offsetof(ScannerInfo, reservedText) == 56);
static_assert(offsetof(ScannerInfo, installPathKnown) == 72);
static_assert(offsetof(ScannerInfo, installPath) == 80);
static_assert(offsetof(ScannerInfo, engineVersion) == 96);
static_assert(offsetof(ScannerInfo, virusDataVersion) == 112);
static_assert(offsetof(ScannerInfo, initialised) == 128);

// The interfaces hold a table pointer and nothing else.
static_assert(sizeof(IScannerLogger) == 8 && sizeof(IScannerLegacy) == 8 && sizeof(IScanner) == 8);
