#pragma once
// The work the schedule loop calls: installing and querying the engine at
// start, and each update check with the engine expiry after it. Each step
// reports failure by throwing. The service is given its steps, so tests can
// record the calls and the update pipeline can be swapped in whole.
#include <memory>

namespace PalderSoftware {

struct UpdateJob;

class IUpdateSteps {
 public:
  virtual ~IUpdateSteps() = default;
  virtual void InstallInitialEngine(const UpdateJob& job) = 0;
  virtual void QueryEngineInfo(const UpdateJob& job) = 0;
  virtual void CheckForUpdates(const UpdateJob& job) = 0;
  virtual void ExpireEngines(const UpdateJob& job) = 0;
};

}  // namespace PalderSoftware
