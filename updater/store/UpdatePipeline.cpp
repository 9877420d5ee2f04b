/*
 * Supplies the service's IUpdateSteps as a class that forwards each step to the free function of
 * the same name. MakeUpdatePipeline returns a new instance that the caller owns.
 */
#include "updater/store/UpdatePipeline.h"

#include "updater/store/EngineExpiry.h"
#include "updater/store/EngineInventory.h"
#include "updater/store/EngineDeployment.h"
#include "updater/store/UpdateCheck.h"

namespace PalderSoftware {
namespace {

class CUpdatePipeline : public IUpdateSteps {
 public:
  // The PalderSoftware:: qualification is needed here and in the three members below; unqualified,
  // the name would find the member and call itself.
  void InstallInitialEngine(const UpdateJob& job) override { PalderSoftware::InstallInitialEngine(job); }
  void QueryEngineInfo(const UpdateJob& job) override { PalderSoftware::QueryEngineInfo(job); }
  void CheckForUpdates(const UpdateJob& job) override { PalderSoftware::CheckForUpdates(job); }
  void ExpireEngines(const UpdateJob& job) override { PalderSoftware::ExpireEngines(job); }
};

}  // namespace

std::unique_ptr<IUpdateSteps> MakeUpdatePipeline() { return std::make_unique<CUpdatePipeline>(); }

}  // namespace PalderSoftware
