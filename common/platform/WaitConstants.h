#pragma once
// Time-outs in milliseconds and the results of waits, with Win32's values:
// INFINITE waits forever; a wait on several objects answers WAIT_OBJECT_0 + i.
#include "common/platform/Win32Errors.h"
#include "common/base/Win32Types.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = WAIT_TIMEOUT_CODE;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
