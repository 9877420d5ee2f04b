/*
 * Provides the update steps for builds without the engine pipeline: installing, querying and
 * checking each throw the same CPalderException, while expiring engines does nothing.
 */
#include "common/PalderException.h"
#include "updater/UpdateSteps.h"

namespace PalderSoftware {
namespace {

class CUnavailableUpdateSteps : public IUpdateSteps {
 public:
  void InstallInitialEngine(CVexfetch&) override { Fail(); }
  void QueryEngineInfo(CVexfetch&) override { Fail(); }
  void CheckForUpdates(CVexfetch&) override { Fail(); }
  void ExpireEngines(CVexfetch&) override {}

 private:
  [[noreturn]] static void Fail() {
    throw CPalderException("The engine and update pipeline is not available in this build of Vexfetch.");
  }
};

}  // namespace

std::unique_ptr<IUpdateSteps> MakeUnavailableUpdateSteps() { return std::make_unique<CUnavailableUpdateSteps>(); }

}  // namespace PalderSoftware
