/*
 * In test-hook builds the variable is read once, on the first call, and a point whose name matches
 * it exactly raises SIGKILL. In other builds both functions have empty bodies.
 */
#include "updater/context/KillPoint.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace PalderSoftware {

#ifdef VEXGARD_TEST_HOOKS
void KillPoint(const char* point) {
  static const char* const chosen = std::getenv("VEXGARD_TEST_KILL_AT");
  if (chosen && std::strcmp(chosen, point) == 0) ::raise(SIGKILL);
}
bool KillPointsBuiltIn() { return true; }
#else
void KillPoint(const char*) {}
bool KillPointsBuiltIn() { return false; }
#endif

}  // namespace PalderSoftware
