#pragma once
// The update steps of the service: the initial engine install, the engine
// inventory, the update check and the engine expiry.
#include <memory>

#include "updater/context/UpdateSteps.h"

namespace PalderSoftware {

std::unique_ptr<IUpdateSteps> MakeUpdatePipeline();

}  // namespace PalderSoftware
