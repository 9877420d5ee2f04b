#pragma once
// "1 hours, 2 mins, 5 secs": a number of seconds as the service logs it.
// Zero parts are left out; 0 seconds give an empty text.
#include <string>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

std::string DurationText(QWORD seconds);

}  // namespace PalderSoftware
