#pragma once
// The engine inventory: the published engine loaded the way a scanner loads
// it, asked for its version, virus-data version, threat count, release date
// and list of virus-data files, which the service keeps for the control
// interface and writes to its text log.
#include <string>

#include "updater/context/EngineRecords.h"


namespace PalderSoftware {

struct UpdateJob;

// Text of a failed engine call: the system's text, "IDispatch error #%d" for
// dispatch codes, or "Unknown error 0x%0lX".
std::string EngineErrorText(long hr);

// Asks the published engine through the service (in a helper process), keeps
// the answer in the service and logs it. Throws CPalderException on failure;
// holds the service's critical section.
void QueryEngineInfo(const UpdateJob& job);

// Loads the engine in a folder in this process and asks it: what the helper
// process runs. Throws CPalderException on failure.
EngineInventory ReadEngineInventory(const std::wstring& engineFolder);

// Loads the engine in `engineFolder` and asks its version, as a new engine is
// proved before it is published. Throws CPalderException on failure.
void ProveEngineLoads(const std::wstring& engineFolder);

}  // namespace PalderSoftware
