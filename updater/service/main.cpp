// Vexfetch: the updater service, or its console form with -debug.
#include <cstdlib>
#include <string>

#include "common/platform/Clock.h"
#include "common/platform/ProgramLocale.h"
#include "updater/service/EngineHelper.h"
#include "updater/service/ScheduleWait.h"
#include "updater/store/UpdatePipeline.h"
#include "updater/service/Vexfetch.h"

// Exactly three arguments that name a helper option make this process the engine helper. The wait,
// the steps and the service are static because the service keeps references to the first two, so
// all three live until the program exits.
int main(int argc, char** argv) {
  PalderSoftware::InitProgramLocale();
  if (argc == 4) {
    int helped = PalderSoftware::RunEngineHelperCommand(argv[1], argv[2], argv[3]);
    if (helped >= 0) return helped;
  }
  static PalderSoftware::CEventScheduleWait wait;
  static std::unique_ptr<PalderSoftware::IUpdateSteps> steps = PalderSoftware::MakeUpdatePipeline();
  static PalderSoftware::CVexfetch service({PalderSoftware::SystemClock(), wait, *steps});
  return service.ProcessCommandLine(argc, argv);
}
