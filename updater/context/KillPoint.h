#pragma once
// Named points of an update where tests may have the service killed, to show
// that an update cut short anywhere leaves a store the next start and check
// can finish. When the environment variable VEXGARD_TEST_KILL_AT names the
// point, the process ends itself there with SIGKILL, as a power cut would;
// otherwise a point does nothing. Only builds made for the tests
// (VEXGARD_TEST_HOOKS) have the hook at all; in any other build a point is
// empty and the variable is never read.
namespace PalderSoftware {

void KillPoint(const char* point);
// Whether this build has the hook.
bool KillPointsBuiltIn();

}  // namespace PalderSoftware
