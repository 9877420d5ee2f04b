#pragma once
// The engine helper: this program started again with an internal option to
// load an engine in a process of its own, so that an engine that crashes or
// hangs never takes the service with it and the service never maps an engine
// library.
//   Vexfetch --prove-engine FOLDER REPORT   loads it and asks its version
//   Vexfetch --query-engine FOLDER REPORT   writes its inventory to REPORT
// Both exit 0 on success, or 1 with the reason as the first line of REPORT.
#include <string>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

inline constexpr const char* kProveEngineOption = "--prove-engine";
inline constexpr const char* kQueryEngineOption = "--query-engine";
constexpr DWORD kEngineHelperTimeLimitMs = 120000;
// A report longer than this is not read whole, and not trusted.
constexpr size_t kMaxEngineReportBytes = 16 * 1024 * 1024;

// main's part: runs the helper for option; -1 when option is not one.
int RunEngineHelperCommand(const std::string& option, const std::string& folder, const std::string& report);

// The service's part: runs program with option on folder, the report kept in
// reportFile (created 0600, removed afterwards). Answers the exit code and
// sets report to what the helper wrote (its inventory, or its reason).
DWORD CallEngineHelper(const std::string& program, const char* option, const std::string& folder,
                       const std::string& reportFile, std::string& report);

// Why a helper failed: the first line of its report, made safe for a log
// line, or "<what> ended with exit code N" when it wrote none.
std::string EngineHelperFailure(const std::string& report, const char* what, DWORD code);

}  // namespace PalderSoftware
