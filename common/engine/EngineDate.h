#pragma once
// The engine's calendar dates as time values.
#include <cstdint>

#include "common/engine/SaviInterfaces.h"

namespace PalderSoftware {

// A calendar date read as local time (the runtime decides daylight saving);
// 0 for a year before 1900 or a date that has no time value.
std::int64_t EngineDateToTime(const SYSTEMTIME& date);

}  // namespace PalderSoftware
