// Vexfetch: the updater service, or its console form with -debug.
#include <cstdlib>

#include "common/Clock.h"
#include "common/ProgramLocale.h"
#include "updater/ScheduleWait.h"
#include "updater/UpdatePipeline.h"
#include "updater/Vexfetch.h"

int main(int argc, char** argv) {
  PalderSoftware::InitProgramLocale();
  // These objects are static so they live until exit. The service is built from references to the
  // wait and the pipeline, so those two are made first.
  static PalderSoftware::CEventScheduleWait wait;
  static std::unique_ptr<PalderSoftware::IUpdateSteps> steps = PalderSoftware::MakeUpdatePipeline();
  static PalderSoftware::CVexfetch service({PalderSoftware::SystemClock(), wait, *steps});
  return service.ProcessCommandLine(argc, argv);
}
