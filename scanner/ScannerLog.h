#pragma once
// Writing to the host's logger, when one is set. The format goes to the host
// unchanged with its arguments, as the logger contract has it. A logger that
// throws loses that line; the operation goes on.
#include <cstdint>

#include "scanner/include/vexscan/ScannerInterface.h"

namespace PalderSoftware {

inline constexpr std::int32_t kScanLogDetail = 0;
inline constexpr std::int32_t kScanLogProgress = 1;
inline constexpr std::int32_t kScanLogCopyFailure = 2;

template <typename... Args>
void ScanLog(Vexscan::IScannerLogger* logger, std::int32_t level, const char* format, Args... args) {
  if (!logger) return;
  try {
    logger->Log(level, format, args...);
  } catch (...) {
  }
}

}  // namespace PalderSoftware
