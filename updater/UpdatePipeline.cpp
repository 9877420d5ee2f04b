/*
 * Builds the update steps used when the engine pipeline is present: each step forwards the service
 * to the namespace-level function of the same name.
 */
#include "updater/UpdatePipeline.h"

#include "updater/EngineExpiry.h"
#include "updater/EngineInventory.h"
#include "updater/EngineStore.h"
#include "updater/UpdateCheck.h"

namespace PalderSoftware {
namespace {

class CUpdatePipeline : public IUpdateSteps {
 public:
  // The PalderSoftware:: qualifier is required here: an unqualified name inside the class would
  // find this member itself and call it recursively.
  void InstallInitialEngine(CVexfetch& service) override { PalderSoftware::InstallInitialEngine(service); }
  void QueryEngineInfo(CVexfetch& service) override { PalderSoftware::QueryEngineInfo(service); }
  void CheckForUpdates(CVexfetch& service) override { PalderSoftware::CheckForUpdates(service); }
  void ExpireEngines(CVexfetch& service) override { PalderSoftware::ExpireEngines(service); }
};

}  // namespace

std::unique_ptr<IUpdateSteps> MakeUpdatePipeline() { return std::make_unique<CUpdatePipeline>(); }

}  // namespace PalderSoftware
