#pragma once
// The work the schedule loop calls: installing and querying the engine at
// start, and each update check with the engine expiry after it. Each step
// reports failure by throwing. The service is given its steps, so tests can
// record the calls and the update pipeline can be swapped in whole.
#include <memory>

namespace PalderSoftware {

class IUpdateContext;

class IUpdateSteps {
 public:
  virtual ~IUpdateSteps() = default;
  virtual void InstallInitialEngine(IUpdateContext& service) = 0;
  virtual void QueryEngineInfo(IUpdateContext& service) = 0;
  virtual void CheckForUpdates(IUpdateContext& service) = 0;
  virtual void ExpireEngines(IUpdateContext& service) = 0;
};

}  // namespace PalderSoftware
