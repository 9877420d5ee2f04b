#pragma once
// The Status page's texts from the service's answers: update times (empty
// for 0), the status text on one line, the log text and the threat count.
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/RpcRecords.h"

namespace PalderSoftware {

std::wstring UpdateTimeText(std::int64_t seconds);
// Every carriage return and line feed becomes one space.
std::wstring OneLine(std::wstring text);
// Each entry as time, four spaces and text; entries separated by "\r\n" and
// the whole ended by one more "\r\n" (an empty list gives just "\r\n").
std::wstring LogText(const std::vector<SophosLogEntry>& entries);
std::wstring ThreatsText(std::int32_t threats);

}  // namespace PalderSoftware
