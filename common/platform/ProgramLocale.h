#pragma once
// Programs take the environment's locale at start, and fall back to C.UTF-8
// when it is not a UTF-8 one, so that text conversions are UTF-8 throughout.
// Code that runs inside another program (the plug-in) never calls this.

namespace PalderSoftware {

void InitProgramLocale();

}  // namespace PalderSoftware
