#pragma once
// The levels of the service's text log: a message is written when its level
// shares a bit with the log mask. Always-level messages pass every mask.
#include "common/base/Win32Types.h"

namespace PalderSoftware {

constexpr DWORD kLogAlways = 0xFFFFFFFF;
constexpr DWORD kLogDetail = 2;    // normal detail
constexpr DWORD kLogRpcTrace = 1;  // every control call

}  // namespace PalderSoftware
