#pragma once
// The full path of the running program, as the kernel knows it; empty when
// it cannot be read.
#include <string>

namespace PalderSoftware {

std::string RunningProgramPath();

}  // namespace PalderSoftware
