#include "updater/context/KillPoint.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace PalderSoftware {

void KillPoint(const char* point) {
  static const char* const chosen = std::getenv("VEXGARD_TEST_KILL_AT");
  if (chosen && std::strcmp(chosen, point) == 0) ::raise(SIGKILL);
}

}  // namespace PalderSoftware
