/*
 * Reads the /proc/self/exe link; readlink adds no terminator, so n sets the length, and a full
 * buffer may be cut, so it gives empty.
 */
#include "common/platform/ProgramPath.h"

#include <unistd.h>

namespace PalderSoftware {

std::string RunningProgramPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace PalderSoftware
