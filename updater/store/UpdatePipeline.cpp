#include "updater/store/UpdatePipeline.h"

#include "updater/store/EngineExpiry.h"
#include "updater/store/EngineInventory.h"
#include "updater/store/EngineStore.h"
#include "updater/store/UpdateCheck.h"

namespace PalderSoftware {
namespace {

class CUpdatePipeline : public IUpdateSteps {
 public:
  void InstallInitialEngine(IUpdateContext& service) override { PalderSoftware::InstallInitialEngine(service); }
  void QueryEngineInfo(IUpdateContext& service) override { PalderSoftware::QueryEngineInfo(service); }
  void CheckForUpdates(IUpdateContext& service) override { PalderSoftware::CheckForUpdates(service); }
  void ExpireEngines(IUpdateContext& service) override { PalderSoftware::ExpireEngines(service); }
};

}  // namespace

std::unique_ptr<IUpdateSteps> MakeUpdatePipeline() { return std::make_unique<CUpdatePipeline>(); }

}  // namespace PalderSoftware
